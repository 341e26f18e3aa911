// The client's MD5 routines over a plain context that the caller owns: they
// sign the push requests and derive picture keys. Not synchronised.
#pragma once

#include <cstddef>
#include <string>

#include "base/Utils/Md5.h"

using Md5Context = Orvik::Utils::Md5Context;

void Md5Init(Md5Context* context);
void Md5Update(Md5Context* context, const unsigned char* data, size_t count);
// Writes the 16-byte digest and wipes the whole context: a new digest needs
// Md5Init again.
void Md5Final(Md5Context* context, unsigned char* digest);
void Md5Transform(Md5Context* context, const unsigned char* block);
// 32 lower-case hexadecimal characters, high nibble first, no terminator.
void Md5ToHex(const unsigned char* digest, char* hex);
// The digest of the bytes as 32 lower-case hexadecimal characters.
std::string Md5Hex(const void* data, size_t count);
std::string Md5Hex(const std::string& text);
