// A socket handle and its blocking mode; the base of every socket class.
// Sockets are non-blocking unless asked otherwise. No socket object is
// locked: one owner uses it at a time.
#pragma once

#include <sys/socket.h>

namespace Orvik {
namespace NetFramework {

class CSockAddr;

class CSock {
public:
    // Which class owns the handle.
    enum {
        sockTypeStream = 1,
        sockTypeDgram = 2,
        sockTypeSsl = 3,
        sockTypeSimulator = 4,
        sockTypeAcceptor = 5,
        sockTypeSock = 6,
    };

    CSock();
    // Adopts the handle as it is; the mode is applied on the next change.
    CSock(int handle, int type);
    virtual ~CSock();
    CSock(const CSock&) = delete;
    CSock& operator=(const CSock&) = delete;

    int GetHandle() const { return m_handle; }
    int GetType() const { return m_type; }
    bool IsOpen() const { return m_handle != -1; }

    int Close();
    // Gives the handle away without closing it.
    int Detach();
    // -1 when a handle is held already; the handle stays adopted even when
    // its mode cannot be applied (-1 then too).
    int Attach(int handle);

    int SetBlockOpt(bool blocking);
    bool GetBlockOpt() const { return m_blocking; }
    // Applies the stored mode to the open handle.
    int set_block_opt();

    // Fill an address object of the matching kind; 0 or -1.
    int GetLocalAddr(CSockAddr* addr) const;
    int GetRemoteAddr(CSockAddr* addr) const;

protected:
    int m_handle;
    int m_type;
    bool m_blocking;
};

namespace Detail {

// Fills addr (IPv4, IPv6 or storage object) from a system address; 0 or -1.
int fillSockAddr(CSockAddr* addr, const struct sockaddr* from);

// The socket family an address asks for: CSockAddrStorage::familyIPv4 or
// familyIPv6, familyNone for neither (an unresolved storage object).
int familyOf(const CSockAddr& addr);

// Would-block and interrupted: never errors, reads and writes give 0.
bool isTransient(int error);

} // namespace Detail

} // namespace NetFramework
} // namespace Orvik
