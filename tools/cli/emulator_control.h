// A client of qvx-emulator's control connection: one command line out, one answer line back.
#pragma once

#include <string>

class EmulatorControl {
  public:
    EmulatorControl() = default;
    ~EmulatorControl();
    EmulatorControl(const EmulatorControl&) = delete;
    EmulatorControl& operator=(const EmulatorControl&) = delete;

    // address is HOST:PORT on loopback.
    bool Connect(const std::string& address, std::string* error);
    // Sends one command and returns the answer line (without its newline); "" on failure.
    std::string Command(const std::string& line);
    // The lines of a multi-line answer up to the line "end".
    std::string CommandUntilEnd(const std::string& line);

  private:
    std::string ReadLine();
    int fd_ = -1;
    std::string pending_;
};
