/* Quorvex print management library: the public interface, for C (C11 and later) and C++.
 *
 * A client opens a port by name, receives a handle and then locks the port, sends data, issues
 * control requests and registers callbacks for the events of that port. Every function returns a
 * result code (QVX_OK on success). Strings are UTF-16. */
#ifndef QUORVEX_QUORVEX_H
#define QUORVEX_QUORVEX_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h> /* char16_t, a keyword in C++ */
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define QVX_API
#else
#define QVX_API __attribute__((visibility("default")))
#endif

typedef char16_t QvxChar;
typedef uint64_t QvxHandle;
typedef uint32_t QvxResult;

/* Called on a thread of its own for every event of a registered kind. data is a private copy
 * (null when size is 0), valid until the function returns. The return value is ignored. */
typedef uint32_t (*QvxCallback)(uint64_t context, uint32_t kind, const void* data, uint32_t size);

/* ---- client kinds (third argument of Qvx_Open) ---- */
#define QVX_CLIENT_DRIVER 0
#define QVX_CLIENT_STATUS 1
#define QVX_CLIENT_DRIVER_UI 2
#define QVX_CLIENT_LOGO_TOOL 3
#define QVX_CLIENT_DISPLAY 4

/* ---- result codes ---- */
#define QVX_OK 0x00000000u
#define QVX_E_INVALID_HANDLE 0x80000001u    /* or port not open, manager missing, no port open */
#define QVX_E_NOT_AVAILABLE 0x80000002u     /* an outside entry point or component is missing */
#define QVX_E_INVALID_PARAMETER 0x80000003u /* missing pointer, wrong size, bad name or key */
#define QVX_E_UNSUPPORTED 0x80000004u       /* unsupported code or its preconditions not met */
#define QVX_E_SERVICE_FAILED 0x80000005u    /* service reported failure; no lock for a null send */
#define QVX_E_NO_RESOURCES 0x80000006u      /* out of resources, lock not confirmed, no power */
#define QVX_E_BUFFER_TOO_SMALL 0x80000007u  /* the needed size is still reported */
#define QVX_E_NO_VALUE 0x80000008u          /* nothing stored yet, or a thread not finished */
#define QVX_E_INSUFFICIENT_BUFFER 0x80000009u
#define QVX_E_SEND_BUSY 0x8000000cu /* the send engine is busy with another write job */
#define QVX_E_NO_SUCH_JOB 0x8000000eu
#define QVX_E_NOT_LOCKED 0x80010000u  /* the port is not locked by this process */
#define QVX_E_PORT_IN_USE 0x80010001u /* in use by another client */
#define QVX_E_LOCK_FAILED 0x80010002u /* lock failed; not ready or not sent in time */
#define QVX_E_SERVICE_STATE 0x80010004u
#define QVX_E_DEVICE_ERROR 0x80060000u
#define QVX_E_SEND_REFUSED 0x80060001u
#define QVX_E_OFFLINE 0x80060002u
#define QVX_E_READY_TIMEOUT 0x80060003u
#define QVX_E_FAILURE 0x80060004u

/* ---- event kinds ---- */
/* (filled in by the subsystems that post them) */
/* Bit 0x100 marks the partial (unconverted) variant of a kind; a SendReceive whose event kind has
 * it copies replies of that kind and ends its wait at the first event of the kind without it. */
#define QVX_EVENT_PARTIAL_BIT 0x100u
#define QVX_EVENT_MODEL_NAME 0x40001u    /* UTF-16 model name with its zero: the device check identified the model */
#define QVX_EVENT_READINESS 0x40002u     /* 4 bytes: 1 ready, 3 check running, 4 not ready, 5 unavailable */
#define QVX_EVENT_LOCK_LOST 0x40003u     /* 4 bytes: locks of this handle given up for another's check and not taken back */
#define QVX_EVENT_DEVICE_SETUP 0x40005u  /* 13 bytes */
#define QVX_EVENT_AUTO_STATUS 0x50001u   /* 4 bytes of automatic status */
#define QVX_EVENT_STATUS_BYTES 0x50002u
#define QVX_EVENT_REPLY 0x50011u         /* device replies; reserved for the library while it waits */
#define QVX_EVENT_REPLY_COUNTED 0x50016u /* device replies; reserved for the library while it waits */
#define QVX_EVENT_POWER 0x60001u         /* 4 bytes: 0 and 1 on, 2 off, 3 unavailable */
#define QVX_EVENT_PORT_CONFIGURED 0x70001u
/* Receiving: raw bytes, the generic companions of every recognised response, and what could not
 * be recognised. */
#define QVX_EVENT_RECEIVED_BYTES 0x60002u /* the bytes as received, before recognition */
#define QVX_EVENT_STATUS_AS_RECEIVED \
    0x500F1u /* 4 bytes: automatic status before the model's bit customisation */
#define QVX_EVENT_STATUS_RESPONSE 0x501FEu /* the whole response, after a status-type response */
#define QVX_EVENT_OTHER_RESPONSE 0x501FFu  /* the whole response, after any other response */
#define QVX_EVENT_UNKNOWN_BYTE 0x501FCu    /* one byte that started no known response */
#define QVX_EVENT_INCOMPLETE 0x501FDu      /* everything stored when a response did not complete */
#define QVX_EVENT_BLOCK_TRANSFER 0x2004Au  /* 46-byte transfer record followed by the data */
#define QVX_EVENT_SERVICE_NOTICE 0x10001u  /* status: 4 bytes, 3 after the service reported state 0 */
#define QVX_EVENT_CLIENT_NOTICE 0x10002u   /* status: the values relayed by another client, 4 bytes each */
#define QVX_EVENT_CONNECTION 0x10003u      /* status: 4 bytes, 1 connected, 2 disconnected, 0 other */
#define QVX_EVENT_SERVICE_VALUE 0x60003u   /* status: 4 bytes */
/* Device replies that the send engine watches while it sends (their reply headers in brackets). */
#define QVX_EVENT_BATTERY_STATUS 0x50006u            /* [37 4E] */
#define QVX_EVENT_PRESENTER_STATUS 0x50008u          /* [37 44] / [37 45]: 3 bytes, bit 0 of the middle one */
#define QVX_EVENT_ERROR_NOTICE 0x50014u              /* [3B 30] */
#define QVX_EVENT_ERROR_NOTICE_IDLE 0x50015u         /* [3B 31] */
#define QVX_EVENT_ERROR_CODE 0x50021u                /* [37 2E] */
#define QVX_EVENT_EXTENDED_STATUS 0x50022u           /* [37 23] */
#define QVX_EVENT_ACTIVE_RESPONSE 0x50019u           /* [37 5C] */
#define QVX_EVENT_PROCESS_ID QVX_EVENT_REPLY_COUNTED /* [37 22] d1..d4: the process identifier echoed */

/* Progress of an asynchronous print job: 20 bytes, five uint32_t values: [0] the job event code
 * below, [1] the job identifier, [2] 0, [3] and [4] as given with each code. */
#define QVX_EVENT_JOB 0x20030001u
#define QVX_JOB_EVENT_ACCEPTED 1u     /* QVX_JOB_END accepted a job with data; [4] 1 */
#define QVX_JOB_EVENT_SENT 2u         /* every byte sent, waiting for the device to print it; [3] 1 */
#define QVX_JOB_EVENT_PRINTED 3u      /* the device confirmed that the whole job is printed */
#define QVX_JOB_EVENT_STOPPED 4u      /* stopped by a device error: restart or cancel it */
#define QVX_JOB_EVENT_PAGE_PRINTED 5u /* the device confirmed a page (ended by ETB); [3] its number from 1 \
                                       */
#define QVX_PAGE_END 0x17u            /* ETB in the print data ends a page; it is not sent to the device */

/* ---- control codes (Qvx_Ioctl) ---- */
/* The top nibble tells reading codes (0x4...) from setting and command codes (0x6...); bits 16 to
 * 19 name a family. 0x40000000 plus an event kind reads the latest event of that kind. */
#define QVX_IOCTL_LATEST_EVENT(kind) (0x40000000u + (uint32_t)(kind))
/* Status reads: the latest status events (4-byte output unless said otherwise). */
#define QVX_IOCTL_GET_SERVICE_NOTICE 0x40010001u /* the latest QVX_EVENT_SERVICE_NOTICE */
#define QVX_IOCTL_GET_READINESS 0x40040002u      /* the latest QVX_EVENT_READINESS */
#define QVX_IOCTL_GET_DEVICE_SETUP 0x40040005u   /* 13-byte output: the latest QVX_EVENT_DEVICE_SETUP */
#define QVX_IOCTL_GET_AUTO_STATUS 0x40050001u    /* the latest QVX_EVENT_AUTO_STATUS */
#define QVX_IOCTL_GET_POWER 0x40060001u          /* the latest QVX_EVENT_POWER */
/* Device-specific codes. */
#define QVX_IOCTL_NOTIFY_CLIENTS 0x40010002u       /* input: 32-bit values relayed to the device's other clients */
#define QVX_IOCTL_START_PID_WAIT 0x40050016u       /* input: one 32-bit job value; starts the print-completion wait */
#define QVX_IOCTL_START_ACTIVE_REPLY 0x40050019u   /* input: one 32-bit job value */
#define QVX_IOCTL_RESET_DEVICE 0x40060004u         /* reset the device through the service */
#define QVX_IOCTL_REOPEN_PORT 0x4006001cu          /* input: port name; re-open, then re-evaluate */
#define QVX_IOCTL_CANCEL_PID_WAIT 0x4006001du      /* 4-byte input */
#define QVX_IOCTL_CANCEL_ACTIVE_REPLY 0x4006001eu  /* 4-byte input */
#define QVX_IOCTL_REFRESH_PORT 0x4006001fu         /* input: port name; instances on it re-evaluate */
#define QVX_IOCTL_JOB_NOP 0x60030002u              /* accepted, nothing done */
/* Asynchronous print jobs. Input: the operation (uint32_t), then the job identifier (uint32_t;
 * not needed for QVX_JOB_ENABLE_REPRINT). The port must be locked (else QVX_E_NOT_LOCKED). */
#define QVX_IOCTL_SEND_JOB 0x60030003u
#define QVX_JOB_START                                                          \
    1u /* opens the job: later sends join it, progress comes as QVX_EVENT_JOB; \
        * QVX_E_SEND_BUSY when the device is not ready, a write runs or        \
        * the identifier is in use */
#define QVX_JOB_ENABLE_REPRINT                                                              \
    2u                     /* the current job is printed again from its last confirmed page \
                            * after a device error, rather than cancelled */
#define QVX_JOB_END 3u     /* no more data for the job; a job without data goes at once */
#define QVX_JOB_RESTART 4u /* goes on with a job stopped by a device error */
#define QVX_JOB_CANCEL 7u  /* QVX_E_NO_SUCH_JOB for an identifier without a job */
#define QVX_IOCTL_PID_WAIT_DONE 0x60030005u        /* 0 when the print-completion wait has ended */
#define QVX_IOCTL_ACTIVE_REPLY_DONE 0x60030006u    /* 0 when the active-response wait has ended */
#define QVX_IOCTL_RESPONSE_NOP 0x60050001u         /* accepted, nothing done */
#define QVX_IOCTL_SET_ACK 0x60050002u              /* 4-byte input: 1 on, anything else off */
#define QVX_IOCTL_LOCK_AND_RESET_DEVICE 0x60060004u
#define QVX_IOCTL_SET_READY_BYPASS 0x60060005u     /* 4-byte input: 2 bypass readiness waits, other off */
#define QVX_IOCTL_DEVICE_NOP 0x60060008u           /* accepted, nothing done */
/* Port configuration. */
#define QVX_IOCTL_LIST_FAMILY_PORTS 0x40070002u    /* input: family name */
#define QVX_IOCTL_GET_PORT_XML 0x40070005u         /* input: port name; output: XML property list */
#define QVX_IOCTL_PORT_CONFIG_NOP 0x40070008u      /* accepted, nothing done */
#define QVX_IOCTL_GET_BINARY_PROPERTY 0x40070009u  /* input: key (UTF-16) */
#define QVX_IOCTL_GET_NUMBER_PROPERTY 0x4007000au  /* input: key (UTF-16); 4-byte output */
#define QVX_IOCTL_GET_STRING_PROPERTY 0x4007000bu  /* input: key (UTF-16) */
#define QVX_IOCTL_SET_INTERVAL 0x60060006u         /* 4-byte input */
#define QVX_IOCTL_SET_PING 0x60060007u             /* 8-byte input: time-out and count */
#define QVX_IOCTL_ADD_PORT_XML 0x60070003u         /* input: XML property list */
#define QVX_IOCTL_REMOVE_FAMILY 0x60070004u        /* input: qualified port name */
#define QVX_IOCTL_REMOVE_FAMILY_ALT 0x60070005u    /* input: qualified port name (second variant) */
#define QVX_IOCTL_SET_NUMBER_PROPERTY 0x6007000eu  /* input: key, its zero, then a 32-bit value */
#define QVX_IOCTL_SET_STRING_PROPERTY 0x6007000fu  /* input: key, its zero, then the text */

/* ---- the nine exports ---- */
QVX_API QvxResult Qvx_Open(const QvxChar* portName, QvxHandle* handle, int32_t clientKind);
QVX_API QvxResult Qvx_Close(QvxHandle handle);
QVX_API QvxResult Qvx_Lock(QvxHandle handle, uint32_t timeoutMs);
QVX_API QvxResult Qvx_Unlock(QvxHandle handle);
QVX_API QvxResult Qvx_SendReceive(QvxHandle handle, const void* sendBuffer, uint64_t sendLength,
                                  uint64_t* written, uint32_t eventKind, uint32_t timeoutMs,
                                  void* receiveBuffer, uint64_t receiveSize, uint64_t* received);
QVX_API QvxResult Qvx_Ioctl(QvxHandle handle, uint32_t code, const void* input, uint64_t inputSize,
                            void* output, uint64_t outputSize, uint64_t* returned);
QVX_API QvxResult Qvx_RegisterCallback(QvxHandle handle, uint32_t eventKind, QvxCallback function,
                                       uint64_t context);
QVX_API QvxResult Qvx_UnRegisterCallback(QvxHandle handle, uint32_t eventKind, QvxCallback function,
                                         uint64_t context);
QVX_API QvxResult Qvx_SelectFeature(const QvxChar* portName, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEX_QUORVEX_H */
