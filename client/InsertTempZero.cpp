/*
 * Initialisers save the byte before the constructor body overwrites it.
 */
#include "client/InsertTempZero.h"

CInsertTempZero::CInsertTempZero(char* position) : m_position(position), m_saved(*position)
{
    *m_position = '\0';
}

CInsertTempZero::~CInsertTempZero()
{
    *m_position = m_saved;
}
