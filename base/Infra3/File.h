// Files through a file-system interface of stdio-like operations, so that a
// path prefix can be served by another file system than the platform's; the
// platform's implementation; and file classes with 32-bit and 64-bit sizes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

namespace Orvik {
namespace Infra {

// Filled by findfirst, findnext and stat.
struct FileInfo {
    char name[260];      // the found name, or the path for stat
    uint16_t attributes; // the mode bits
    uint64_t createTime; // seconds since 1970 (status change time)
    uint64_t accessTime;
    uint64_t modifyTime;
    uint64_t size;
};

// Results follow the C runtime: 0 or an error, counts, or null.
class IFileSystem {
public:
    virtual ~IFileSystem() = default;

    virtual FILE* fopen(const char* path, const char* mode) = 0;
    virtual int fclose(FILE* stream) = 0;
    virtual size_t fread(void* buffer, size_t size, size_t count, FILE* stream) = 0;
    virtual size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) = 0;
    virtual int fflush(FILE* stream) = 0;
    // origin: 0 start, 1 current, 2 end.
    virtual int fseek(FILE* stream, int32_t offset, int origin) = 0;
    virtual int32_t ftell(FILE* stream) = 0;
    virtual char* fgets(char* buffer, int size, FILE* stream) = 0;
    virtual int fputs(const char* text, FILE* stream) = 0;
    virtual int rename(const char* oldPath, const char* newPath) = 0;
    virtual int remove(const char* path) = 0;
    // A negative handle when nothing matches the pattern.
    virtual long findfirst(const char* pattern, FileInfo& info) = 0;
    // Negative at the end.
    virtual int findnext(long handle, FileInfo& info) = 0;
    virtual int findclose(long handle) = 0;
    virtual int mkdir(const char* path) = 0;
    virtual int rmdir(const char* path) = 0;
    // Bytes free to the caller, total bytes and total free bytes; 0 or -1.
    virtual int statfs(const char* directory, uint64_t& userFree, uint64_t& total, uint64_t& totalFree) = 0;
    virtual int access(const char* path, int mode) = 0;
    virtual int stat(const char* path, FileInfo& info) = 0;
    // Moves bytes of an open file by descriptor; the file classes pass both
    // arguments through. The byte count moved.
    virtual int64_t transfer(int descriptor, int argument1, int argument2);
    virtual int fseek64(FILE* stream, int64_t offset, int origin);
    virtual int64_t ftell64(FILE* stream);
};

// The C runtime's files. Any thread; the table of open searches has its own lock.
class FileDefaultOpt : public IFileSystem {
public:
    static FileDefaultOpt* instance();

    // Mode letters as fopen's; "e" keeps the descriptor from child processes.
    FILE* fopen(const char* path, const char* mode) override;
    int fclose(FILE* stream) override;
    size_t fread(void* buffer, size_t size, size_t count, FILE* stream) override;
    size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) override;
    int fflush(FILE* stream) override;
    int fseek(FILE* stream, int32_t offset, int origin) override;
    // -1 past 2 GiB.
    int32_t ftell(FILE* stream) override;
    char* fgets(char* buffer, int size, FILE* stream) override;
    int fputs(const char* text, FILE* stream) override;
    int rename(const char* oldPath, const char* newPath) override;
    int remove(const char* path) override;
    // The pattern's last part is matched by shell rules; "." and ".." are not listed.
    long findfirst(const char* pattern, FileInfo& info) override;
    int findnext(long handle, FileInfo& info) override;
    int findclose(long handle) override;
    int mkdir(const char* path) override;
    int rmdir(const char* path) override;
    int statfs(const char* directory, uint64_t& userFree, uint64_t& total, uint64_t& totalFree) override;
    int access(const char* path, int mode) override;
    int stat(const char* path, FileInfo& info) override;
    // Not supported: -1.
    int64_t transfer(int descriptor, int argument1, int argument2) override;
    int fseek64(FILE* stream, int64_t offset, int origin) override;
    int64_t ftell64(FILE* stream) override;

private:
    FileDefaultOpt();
    ~FileDefaultOpt() override;

    struct Internal;
    std::unique_ptr<Internal> m_internal;
};

// Serves paths beginning with prefix (at most 255 characters, 31 prefixes)
// by fileSystem; a null file system unregisters the prefix.
void registerFileSystem(const char* prefix, IFileSystem* fileSystem);
// The file system of the first registered prefix that begins the path, else
// the default one.
IFileSystem* getFileSystem(const char* path);

// Open flags of the file classes. The low four bits give the access.
enum FileOpenFlags : unsigned int {
    fileRead = 0,
    fileWrite = 1,
    fileReadWrite = 2,
    fileNoInherit = 0x80,
    fileCreate = 0x1000,
    fileKeep = 0x2000, // do not truncate, write at the end
};

namespace Detail {

// The file classes, for 32-bit (Offset int32_t) and 64-bit (int64_t) sizes
// and positions. They keep position and length themselves. One thread at a time.
template <typename Offset>
class TFile {
public:
    TFile();
    virtual ~TFile();
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;

    virtual bool open(const char* path, unsigned int flags);
    virtual void close();
    // The whole file in a buffer owned by the object, or null; the file stays
    // open until unload or close.
    virtual unsigned char* load(const char* path);
    virtual void unload();
    // -1 when not open.
    virtual Offset read(void* buffer, Offset length);
    virtual Offset write(const void* data, Offset length);
    virtual void flush();
    // The new position; 0 when not open or when the seek fails.
    virtual Offset seek(Offset offset, int whence);
    virtual Offset getPosition();
    virtual Offset getLength();
    virtual char* gets(char* buffer, Offset size);
    virtual int puts(const char* text);
    virtual bool isOpen();
    virtual Offset transfer(int argument1, int argument2);

    // Each true when the file system of the path returned 0.
    static bool rename(const char* oldPath, const char* newPath);
    static bool remove(const char* path);
    static bool makeDirectory(const char* path);
    static bool removeDirectory(const char* path);
    static bool statFS(const char* path, uint64_t& userFree, uint64_t& total, uint64_t& totalFree);
    static bool access(const char* path, int mode);
    static bool stat(const char* path, FileInfo& info);

private:
    struct Internal;
    std::unique_ptr<Internal> m_internal;
};

extern template class TFile<int32_t>;
extern template class TFile<int64_t>;

} // namespace Detail

class CFile : public Detail::TFile<int32_t> {
};

// Large files: reads and writes move at most 0x7fffffff bytes per call.
class CLfsFile : public Detail::TFile<int64_t> {
};

} // namespace Infra
} // namespace Orvik
