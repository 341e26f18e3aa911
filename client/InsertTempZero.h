// Cuts a text in place for the length of a scope: writes a terminator at a
// position and puts the byte that stood there back at the end.
#pragma once

class CInsertTempZero {
public:
    explicit CInsertTempZero(char* position);
    virtual ~CInsertTempZero();
    CInsertTempZero(const CInsertTempZero&) = delete;
    CInsertTempZero& operator=(const CInsertTempZero&) = delete;

private:
    char* m_position;
    char m_saved;
};
