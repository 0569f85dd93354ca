// Open -> readiness 1 of a freshly registered printer port against qvx-emulator, beside the waits
// that the device check's rules prescribe on that path, measured in the same run.
//
// The prescribed waits are the check's own account (CDeviceCheck::GetMandatedWaitMs): its fixed
// pauses, and the reply waits that ran out because the device does not answer a query. A check
// could not be faster than that sum; what it takes beyond it is the device's answering and the
// library's own work, so the ratio of the two shows what the implementation adds. Each model is
// opened once first (the emulator then keeps the memory switches the check writes, and the next
// opens take the path of a device that needs nothing written), then measured on fresh ports.
//
//   bench_device_check [ITERATIONS]      (default 10 per model)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "control/dispatcher_binding.h"
#include "device/device_check.h"
#include "emulator_process.h"
#include "interface/dispatcher_slot.h"
#include "interface/gate.h"
#include "interface/instance_registry.h"
#include "interface/port_control.h"
#include "interface/port_registration.h"
#include "interface/process_attach.h"
#include "interface/test_support.h"
#include "quorvex/quorvex.h"

using namespace qvx;

namespace {

struct Sample {
    double wallMs = 0;
    double mandatedMs = 0;
};

uint32_t Readiness(uint64_t handle) {
    uint32_t value = 0;
    uint64_t returned = 0;
    return Qvx_Ioctl(handle, QVX_IOCTL_GET_READINESS, nullptr, 0, &value, 4, &returned) == 0 ? value : 0;
}

// One Open of a new port on the emulator until readiness 1; false when it did not get there.
bool OpenUntilReady(const EmulatorProcess& emulator, Sample* sample) {
    const std::u16string device = qvxtest::AddPort(4, qvxtest::ToWide(emulator.DeviceAddress()));
    if (device.empty())
        return false;
    const std::u16string name = qvxtest::LocalName(device);
    uint64_t handle = 0;
    const auto start = std::chrono::steady_clock::now();
    if (Qvx_Open(name.c_str(), &handle, QVX_CLIENT_DRIVER) != 0)
        return false;
    const auto deadline = start + std::chrono::seconds(60);
    bool ready = false;
    while (!(ready = Readiness(handle) == 1) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto end = std::chrono::steady_clock::now();
    std::shared_ptr<CPortControl> instance = FindInstance(handle);
    CGate* gate = instance ? instance->GetGate() : nullptr;
    CDeviceCheck* check = gate != nullptr ? gate->GetDeviceCheck() : nullptr;
    sample->wallMs = std::chrono::duration<double, std::milli>(end - start).count();
    sample->mandatedMs = check != nullptr ? double(check->GetMandatedWaitMs()) : 0;
    instance.reset();
    Qvx_Close(handle);
    return ready && check != nullptr;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string scratch = qvxtest::PrepareScratchEnvironment("bench-device-check", "1");
    InstallDispatcherLink(DispatcherBinding());
    if (!ProcessAttach(nullptr)) {
        std::fprintf(stderr, "bench_device_check: the service companions did not load\n");
        return 1;
    }
    std::printf("Open -> readiness 1 (client kind 0, network port, time scale 1), %d opens per model\n",
                iterations);
    std::printf("%-12s %12s %14s %8s %12s\n", "model", "median ms", "prescribed ms", "ratio", "worst ratio");
    int failures = 0;
    for (const char* model : {"QK-T40II", "QK-T40III", "QK-R30", "QK-J210", "QK-W300"}) {
        EmulatorProcess emulator;
        Sample first;
        if (!emulator.Start({"--model", model}) || !OpenUntilReady(emulator, &first)) {
            std::printf("%-12s did not reach readiness 1\n", model);
            ++failures;
            continue;
        }
        std::vector<double> wall, mandated;
        double worst = 0;
        for (int i = 0; i < iterations; ++i) {
            Sample sample;
            if (!OpenUntilReady(emulator, &sample)) {
                ++failures;
                break;
            }
            wall.push_back(sample.wallMs);
            mandated.push_back(sample.mandatedMs);
            if (sample.mandatedMs > 0)
                worst = std::max(worst, sample.wallMs / sample.mandatedMs);
        }
        const double medianWall = Median(wall), medianMandated = Median(mandated);
        std::printf("%-12s %12.1f %14.1f %8.2f %12.2f   (first open %.1f ms, prescribed %.1f ms)\n", model,
                    medianWall, medianMandated, medianMandated > 0 ? medianWall / medianMandated : 0.0, worst,
                    first.wallMs, first.mandatedMs);
        emulator.Quit();
    }
    ProcessDetach(nullptr);
    std::filesystem::remove_all(scratch);
    return failures == 0 ? 0 : 1;
}
