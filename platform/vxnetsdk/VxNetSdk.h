// vxnetsdk: the device network library's search on the local network. A
// caller initialises the library, starts searches that report every device
// answer to its callback, stops them and releases the library.
//
// Initialise and release are counted: the library stays up until the last
// user releases it, and only that release ends the searches still running.
// Search callbacks run on the search's own thread. Stopping a search returns
// once no callback of it runs and none will follow; called from inside one
// of its callbacks it only marks the search stopped.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One device report, 1052 bytes. Text fields end with a zero byte inside
// their field; a receiver that trusts nothing can write a zero at every
// field's last byte.
typedef struct VXNET_DEVICE_INFO {
    char xaddrs[240];          // the device's service addresses, blank-separated
    char address[32];          // the IPv4 address the answer came from
    uint32_t metadataVersion;  // the device's metadata version
    uint16_t port;             // the UDP port the answer came from
    uint8_t reserved1[86];
    char key[48];              // the device's endpoint address: its identity
    char types[128];           // every type the device named, as sent
    char type[32];             // the local name of the first type
    char reserved2[128];
    uint8_t update;            // non-zero: replaces an earlier report of the same key
    uint8_t reserved3[3];
    char reserved4[60];
    char interfaceAddress[16]; // the local interface's IPv4 address the answer came in on
    char reserved5[16];
    char reserved6[256];
} VXNET_DEVICE_INFO;

// Takes a login handle, the peer's address and port, and the user value.
// Nothing this library does logs in, so it is kept and never called.
typedef void (*VXNET_DISCONNECT_CALLBACK)(int loginHandle, const char* address, int port, void* user);
// One device report. The record is the callee's to read and write during the call.
typedef void (*VXNET_SEARCH_CALLBACK)(VXNET_DEVICE_INFO* device, void* user);

// Non-zero on success, 0 when the search backend cannot be opened.
int VXNET_Init(VXNET_DISCONNECT_CALLBACK onDisconnect, void* user);
// A search handle (never 0 or -1), 0 when the library is not initialised,
// reserved is not 0, the callback is null or the search cannot start.
int VXNET_StartSearchDevice(VXNET_SEARCH_CALLBACK onDevice, void* user, int reserved);
// Unknown handles are ignored.
void VXNET_StopSearchDevice(int handle);
void VXNET_Release(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(VXNET_DEVICE_INFO) == 1052, "device record size");
static_assert(offsetof(VXNET_DEVICE_INFO, key) == 364, "device key offset");
static_assert(offsetof(VXNET_DEVICE_INFO, type) == 540, "device type offset");
static_assert(offsetof(VXNET_DEVICE_INFO, update) == 700, "update flag offset");
static_assert(offsetof(VXNET_DEVICE_INFO, metadataVersion) == 272, "metadata version offset");
static_assert(offsetof(VXNET_DEVICE_INFO, interfaceAddress) == 764, "interface address offset");
static_assert(offsetof(VXNET_DEVICE_INFO, reserved6) == 796, "last field offset");
#endif
