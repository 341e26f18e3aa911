// An owned byte block of the HTTP message reader: allocated at construction
// with the size asked for, its first byte 0.
#pragma once

class CHttpBuffer {
public:
    explicit CHttpBuffer(int size);
    // Frees the block; the size becomes 0.
    virtual ~CHttpBuffer();
    CHttpBuffer(const CHttpBuffer&) = delete;
    CHttpBuffer& operator=(const CHttpBuffer&) = delete;

    char* Data() { return m_data; }
    const char* Data() const { return m_data; }
    int Size() const { return m_size; }

private:
    char* m_data;
    int m_size;
};
