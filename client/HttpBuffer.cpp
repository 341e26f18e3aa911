/*
 * Allocates one byte even for sizes below 1, keeping m_data[0] valid.
 */
#include "client/HttpBuffer.h"

CHttpBuffer::CHttpBuffer(int size) : m_data(new char[size > 0 ? size : 1]), m_size(size > 0 ? size : 0)
{
    m_data[0] = '\0';
}

CHttpBuffer::~CHttpBuffer()
{
    delete[] m_data;
    m_size = 0;
}
