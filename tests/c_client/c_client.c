/* A client written in C: it includes the public header as C11 and drives one port through the
 * library, the way a C application would. Usage: c_client PORT_NAME TEXT (ASCII). It opens the
 * port, lets its transfers bypass the readiness wait, locks, prints TEXT, unlocks and closes;
 * then a closed handle must be refused. Exit code 0 when every step gave the expected result. */
#include <stdio.h>
#include <string.h>

#include "quorvex/quorvex.h"

/* The header's types are what a C11 compiler makes of them. */
_Static_assert(sizeof(QvxChar) == 2, "QvxChar is a UTF-16 code unit");
_Static_assert(sizeof(QvxHandle) == 8, "handles are 64-bit");

static int Check(const char* step, QvxResult result, QvxResult expected) {
    if (result == expected)
        return 1;
    fprintf(stderr, "%s: result 0x%08x, expected 0x%08x\n", step, (unsigned)result, (unsigned)expected);
    return 0;
}

int main(int argc, char** argv) {
    QvxChar name[260];
    size_t length;
    size_t i;
    QvxHandle handle = 0;
    uint32_t bypass = 2;
    uint64_t returned = 0;
    uint64_t written = 0;
    uint64_t received = 0;
    uint32_t power = 0;
    const char* text;
    int ok = 1;

    if (argc != 3) {
        fprintf(stderr, "usage: c_client PORT_NAME TEXT\n");
        return 2;
    }
    length = strlen(argv[1]);
    if (length >= sizeof(name) / sizeof(name[0]))
        return 2;
    for (i = 0; i <= length; ++i)
        name[i] = (QvxChar)(unsigned char)argv[1][i];
    text = argv[2];

    if (!Check("open", Qvx_Open(name, &handle, QVX_CLIENT_DRIVER), QVX_OK))
        return 1;
    ok &= Check("bypass",
                Qvx_Ioctl(handle, QVX_IOCTL_SET_READY_BYPASS, &bypass, sizeof bypass, NULL, 0, &returned),
                QVX_OK);
    ok &= Check("lock", Qvx_Lock(handle, 5000), QVX_OK);
    ok &= Check("send", Qvx_SendReceive(handle, text, strlen(text), &written, 0, 10000, NULL, 0, &received),
                QVX_OK);
    if (written != strlen(text)) {
        fprintf(stderr, "send: %llu of %zu bytes written\n", (unsigned long long)written, strlen(text));
        ok = 0;
    }
    /* The power state is known once the port is open: 0 or 1 while the printer is on. */
    ok &= Check("power", Qvx_Ioctl(handle, QVX_IOCTL_GET_POWER, NULL, 0, &power, sizeof power, &returned),
                QVX_OK);
    if (returned != sizeof power || power > 1) {
        fprintf(stderr, "power: %u (%llu bytes)\n", (unsigned)power, (unsigned long long)returned);
        ok = 0;
    }
    ok &= Check("unlock", Qvx_Unlock(handle), QVX_OK);
    ok &= Check("close", Qvx_Close(handle), QVX_OK);
    ok &= Check("closed handle", Qvx_Lock(handle, 0), QVX_E_INVALID_HANDLE);
    return ok ? 0 : 1;
}
