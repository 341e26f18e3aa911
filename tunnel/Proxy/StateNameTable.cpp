/*
 * Translates the numeric states of the tunnel's state machines into text, for instance for log
 * lines. Each machine has an array of value and text pairs, a master table lists those arrays in
 * enum order, and getStateName picks an array by table number and searches it by value. The data
 * is constant, so lookups need no lock.
 */
#include "tunnel/Proxy/StateNameTable.h"

#include <cstdio>

namespace Orvik {
namespace Tou {

namespace {

// The value is stored with its text because position alone would not do: the relay channel's
// values jump from 12 to 16.
struct StateName {
    int value;
    const char* text;
};

// The arrays differ in length, and a bare pointer does not carry the length, so it is kept beside
// it.
struct TableEntry {
    const StateName* names;
    size_t count;
};

constexpr StateName proxyServer[] = {
    {0, "Proxy Unauthorized"}, {1, "Proxy Forbidden"}, {2, "Proxy Offline"}, {3, "Proxy Online"}};
constexpr StateName p2pChannel[] = {{0, "p2p channel Init"}, {1, "p2p channel Active"}, {2, "p2p channel NonExist"}};
constexpr StateName directChannel[] = {
    {0, "direct channel Init"},      {1, "direct channel Wait Stun"},  {2, "direct channel Stun Start"},
    {3, "direct channel Stun Sucess"}, {4, "direct channel Stun Fail"}, {5, "direct channel Wait Ice"},
    {6, "direct channel Ice Start"}, {7, "direct channel Ice Sucess"}, {8, "direct channel Ice Fail"}};
constexpr StateName proxyChannel[] = {
    {0, "proxy channel Init"}, {1, "proxy channel Disconnect"}, {2, "proxy channel Conn Sucess"}};
constexpr StateName ptcpChannel[] = {{0, "ptcp channel Init"},
                                     {1, "ptcp channel Conn Start"},
                                     {2, "ptcp channel Conn Fail"},
                                     {3, "ptcp channel Conn Success"},
                                     {4, "ptcp channel Disconnect"}};
constexpr StateName p2pClient[] = {{0, "p2p client Init"},  {1, "p2p client Config"},       {2, "p2p client OffLine"},
                                   {3, "p2p client Login"}, {4, "p2p client Unauthorized"}, {5, "p2p client Forbidden"},
                                   {6, "p2p client Online"}};
// The values must match SessionState. sessionConnAcked, value 5, has no entry, so a lookup of it
// returns false.
constexpr StateName session[] = {{0, "Session Init"},         {1, "Session Conn"},      {2, "Session Conn RepeatId"},
                                 {3, "Session Conn Fail"},    {4, "Session Conn Timeout"}, {6, "Session Conn Sucess"},
                                 {7, "Session DisConnect"}};
constexpr StateName relayChannel[] = {{0, "relay channel Init"},
                                      {1, "relay channel GetRelayStart"},
                                      {2, "relay channel GetRelaySuccess"},
                                      {3, "relay channel GetRelayFail"},
                                      {4, "relay channel AgentStart"},
                                      {5, "relay channel AgentSuccess"},
                                      {6, "relay channel AgentFail"},
                                      {7, "relay channel StunStart"},
                                      {8, "relay channel StunSuccess"},
                                      {9, "relay channel StunFail"},
                                      {10, "relay channel BindTokenStart"},
                                      {11, "relay channel BindTokenSuccess"},
                                      {12, "relay channel BindTokenFail"},
                                      {16, "relay channel IceWaitConfig"},
                                      {17, "relay channel IceStart"},
                                      {18, "relay channel IceSucess"},
                                      {19, "relay channel IceFail"}};
constexpr StateName localChannel[] = {
    {0, "local channel Init"}, {1, "local channel Wait"}, {2, "local channel Success"}, {3, "local channel Fail"}};

// Taking the array by reference lets the compiler deduce N, 7 for session, so a name added to an
// array needs no count changed elsewhere.
template <size_t N>
constexpr TableEntry entry(const StateName (&names)[N])
{
    return TableEntry{names, N};
}

// In the order of CStateNameTable::Table.
constexpr TableEntry tables[] = {entry(proxyServer),  entry(p2pChannel), entry(directChannel),
                                 entry(proxyChannel), entry(ptcpChannel), entry(p2pClient),
                                 entry(session),      entry(relayChannel), entry(localChannel)};
// Checks the number of tables but not their order: two swapped entries would still compile and
// give one machine the names of another.
static_assert(sizeof(tables) / sizeof(tables[0]) == CStateNameTable::tableCount, "one table per state machine");

} // namespace

// Created at the first call, which C++ makes safe between threads. The object is static, so
// callers must not delete it.
CStateNameTable* CStateNameTable::instance()
{
    static CStateNameTable table;
    return &table;
}

// On false the buffer is left untouched, so a caller can fill in a fallback text beforehand, as
// the CProxySession destructor does.
bool CStateNameTable::getStateName(int table, int value, char* buffer, size_t length) const
{
    if (table < 0 || table >= tableCount || buffer == nullptr || length == 0) {
        return false;
    }
    const TableEntry& t = tables[table];
    for (size_t i = 0; i < t.count; ++i) {
        // Compares values instead of indexing with them: session value 6 sits at index 5.
        if (t.names[i].value == value) {
            // A text too long for the buffer is cut and still terminated: with length 8, "Session
            // Init" becomes "Session". The result is true all the same.
            snprintf(buffer, length, "%s", t.names[i].text);
            return true;
        }
    }
    return false;
}

} // namespace Tou
} // namespace Orvik
