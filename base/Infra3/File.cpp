/*
 * Routes file operations through a file system chosen by path prefix and tracks position and
 * length on top of it. A table under a mutex maps prefixes to file systems, and paths that match
 * none go to the C runtime implementation. Opening a file looks up its file system once and keeps
 * that pointer until close, while the static path operations look it up on each call. Reads and
 * writes run through one shared transfer loop, after which the tracked position is advanced or
 * asked of the stream again. The same template body serves 32-bit and 64-bit offsets, choosing the
 * matching seek and tell calls at compile time.
 */
#include "base/Infra3/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "base/Infra3/Print.h"
#include "base/Infra3/ThreadId.h"
#include "base/Infra3/Utils.h"

namespace Orvik {
namespace Infra {

// Default for file systems without this operation. TFile::transfer adjusts its position only for a
// positive result, so 0 leaves it unchanged.
int64_t IFileSystem::transfer(int, int, int)
{
    return 0;
}

int IFileSystem::fseek64(FILE*, int64_t, int)
{
    return -1;
}

// The failing default reaches callers as position 0, because tellStream() replaces negative
// results.
int64_t IFileSystem::ftell64(FILE*)
{
    return -1;
}

namespace {

const size_t streamBufferSize = 16384;

void fillInfo(FileInfo& info, const char* name, const struct ::stat& st)
{
    boundedStrncpy(info.name, sizeof(info.name), name, sizeof(info.name) - 1);
    // The low 16 bits of st_mode hold both the file type and the permission bits.
    info.attributes = static_cast<uint16_t>(st.st_mode);
    info.createTime = static_cast<uint64_t>(st.st_ctime);
    info.accessTime = static_cast<uint64_t>(st.st_atime);
    info.modifyTime = static_cast<uint64_t>(st.st_mtime);
    info.size = static_cast<uint64_t>(st.st_size);
}

// An open directory listing with its name filter. It has no destructor, so whoever drops a Search
// must call closedir on dir first; findfirst, findclose and the FileDefaultOpt destructor each do
// so.
struct Search {
    DIR* dir;
    std::string folder;
    std::string pattern;

    // The next entry matching the pattern; false at the end.
    bool next(FileInfo& info)
    {
        while (struct dirent* entry = readdir(dir)) {
            // With flags 0, fnmatch lets a wildcard match a leading dot, so "*" also lists hidden
            // files.
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0 ||
                fnmatch(pattern.c_str(), entry->d_name, 0) != 0) {
                continue;
            }
            struct ::stat st;
            // readdir gives bare names, so the folder is put in front; otherwise stat would look
            // in the current directory.
            std::string path = folder + "/" + entry->d_name;
            if (::stat(path.c_str(), &st) != 0) {
                // An entry that cannot be examined, such as a dangling symbolic link, is still
                // reported by name, with all its numbers 0.
                memset(&st, 0, sizeof(st));
            }
            fillInfo(info, entry->d_name, st);
            return true;
        }
        return false;
    }
};

struct FileSystemEntry {
    // An empty prefix marks a free slot, which is why registerFileSystem refuses empty prefixes.
    char prefix[256];
    // Not owned: the table never deletes it, so it must outlive its registration and every file
    // opened through it.
    IFileSystem* fileSystem;
};

const int fileSystemSlots = 31;

struct FileSystemTable {
    std::mutex lock;
    FileSystemEntry entries[fileSystemSlots] = {};
};

FileSystemTable& fileSystems()
{
    // Created on first use and never destroyed, so registration and lookup keep working from
    // static initialisers and during exit.
    static FileSystemTable* table = new FileSystemTable;
    return *table;
}

} // namespace

// Open searches by handle. Handles count up from 0, which keeps them apart from the -1 that
// reports failure. The lock covers both the counter and the map.
struct FileDefaultOpt::Internal {
    std::mutex lock;
    long nextHandle = 0;
    std::map<long, Search> searches;
};

FileDefaultOpt::FileDefaultOpt() : m_internal(new Internal) {}

FileDefaultOpt::~FileDefaultOpt()
{
    for (auto& item : m_internal->searches) {
        closedir(item.second.dir);
    }
}

// Lives as long as the process: files may be closed during exit.
FileDefaultOpt* FileDefaultOpt::instance()
{
    static FileDefaultOpt* opt = new FileDefaultOpt;
    return opt;
}

FILE* FileDefaultOpt::fopen(const char* path, const char* mode)
{
    INFRA_ASSERT(mode != NULL);
    size_t len = strlen(mode);
    INFRA_ASSERT(len > 0);

    bool read = strchr(mode, 'r') != nullptr;
    bool plus = strchr(mode, '+') != nullptr;
    bool write = strchr(mode, 'w') != nullptr;
    bool append = strchr(mode, 'a') != nullptr;
    // Builds the open() flags that match the mode letters. "rb" leaves 0, which is O_RDONLY; "wb+"
    // gives O_CREAT, O_RDWR and O_TRUNC; "ab" gives O_APPEND, O_CREAT and O_WRONLY. Truncation has
    // to be requested here, because fdopen does not truncate.
    int flags = 0;
    if (append) {
        flags |= O_APPEND;
    }
    if (!read) {
        flags |= O_CREAT;
    }
    if (plus) {
        flags |= O_RDWR;
    } else if (!read && (write || append)) {
        flags |= O_WRONLY;
    }
    if (write) {
        flags |= O_TRUNC;
    }
    if (strchr(mode, 'e') != nullptr) {
        flags |= O_CLOEXEC;
    }

    // The "e" has already become O_CLOEXEC, so fdopen gets the mode without it.
    std::string streamMode(mode);
    size_t e = streamMode.find('e');
    if (e != std::string::npos) {
        streamMode.erase(e, 1);
    }

    // The process umask reduces these permissions when the file is created.
    int fd = ::open(path, flags, 0666);
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = ::fdopen(fd, streamMode.c_str());
    // fdopen takes over the descriptor only on success, so on failure it is closed here or it
    // would leak.
    if (stream == nullptr) {
        ::close(fd);
        return nullptr;
    }
    // setvbuf must come before any other operation on the stream.
    setvbuf(stream, nullptr, _IOFBF, streamBufferSize);
    return stream;
}

int FileDefaultOpt::fclose(FILE* stream)
{
    return ::fclose(stream);
}

size_t FileDefaultOpt::fread(void* buffer, size_t size, size_t count, FILE* stream)
{
    return ::fread(buffer, size, count, stream);
}

size_t FileDefaultOpt::fwrite(const void* data, size_t size, size_t count, FILE* stream)
{
    return ::fwrite(data, size, count, stream);
}

int FileDefaultOpt::fflush(FILE* stream)
{
    return ::fflush(stream);
}

int FileDefaultOpt::fseek(FILE* stream, int32_t offset, int origin)
{
    return ::fseeko(stream, offset, origin);
}

int32_t FileDefaultOpt::ftell(FILE* stream)
{
    off_t position = ::ftello(stream);
    // A larger position would not fit the result: 2147483648 gives -1 instead of a wrapped number.
    // A -1 from ftello passes through unchanged.
    return position > INT32_MAX ? -1 : static_cast<int32_t>(position);
}

char* FileDefaultOpt::fgets(char* buffer, int size, FILE* stream)
{
    return ::fgets(buffer, size, stream);
}

int FileDefaultOpt::fputs(const char* text, FILE* stream)
{
    return ::fputs(text, stream);
}

int FileDefaultOpt::rename(const char* oldPath, const char* newPath)
{
    return ::rename(oldPath, newPath);
}

int FileDefaultOpt::remove(const char* path)
{
    return ::remove(path);
}

long FileDefaultOpt::findfirst(const char* pattern, FileInfo& info)
{
    std::string text(pattern);
    size_t slash = text.rfind('/');
    Search search;
    if (slash == std::string::npos) {
        search.folder = ".";
        search.pattern = text;
    } else {
        search.folder = slash == 0 ? "/" : text.substr(0, slash);
        search.pattern = text.substr(slash + 1);
    }
    search.dir = opendir(search.folder.c_str());
    if (search.dir == nullptr) {
        return -1;
    }
    // The search is still local to this call, so its first entry is read without the lock. A
    // search that matches nothing never gets a handle and must be closed at once.
    if (!search.next(info)) {
        closedir(search.dir);
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_internal->lock);
    long handle = m_internal->nextHandle++;
    m_internal->searches.emplace(handle, std::move(search));
    return handle;
}

int FileDefaultOpt::findnext(long handle, FileInfo& info)
{
    // Held while the directory is read, so that findclose on another thread cannot close the
    // listing in the middle of it.
    std::lock_guard<std::mutex> guard(m_internal->lock);
    auto it = m_internal->searches.find(handle);
    // Unknown handles and finished searches both give -1. A finished search stays in the table
    // until findclose.
    if (it == m_internal->searches.end() || !it->second.next(info)) {
        return -1;
    }
    return 0;
}

int FileDefaultOpt::findclose(long handle)
{
    std::lock_guard<std::mutex> guard(m_internal->lock);
    auto it = m_internal->searches.find(handle);
    if (it == m_internal->searches.end()) {
        return -1;
    }
    // Must come before the erase, which would discard the only copy of the DIR pointer.
    closedir(it->second.dir);
    m_internal->searches.erase(it);
    return 0;
}

int FileDefaultOpt::mkdir(const char* path)
{
    return ::mkdir(path, 0777);
}

int FileDefaultOpt::rmdir(const char* path)
{
    return ::rmdir(path);
}

int FileDefaultOpt::statfs(const char* directory, uint64_t& userFree, uint64_t& total, uint64_t& totalFree)
{
    struct statvfs st;
    if (::statvfs(directory, &st) != 0) {
        return -1;
    }
    // statvfs counts blocks in units of f_frsize. Holding the unit in 64 bits makes the products
    // 64-bit too: 4096 times 2000000 blocks is 8192000000 bytes, more than 32 bits can hold.
    uint64_t unit = st.f_frsize;
    // f_bavail leaves out blocks reserved for privileged users, while f_bfree below includes them.
    userFree = unit * st.f_bavail;
    total = unit * st.f_blocks;
    totalFree = unit * st.f_bfree;
    return 0;
}

int FileDefaultOpt::access(const char* path, int mode)
{
    return ::access(path, mode);
}

int FileDefaultOpt::stat(const char* path, FileInfo& info)
{
    struct ::stat st;
    int result = ::stat(path, &st);
    if (result == 0) {
        // info is written only on success; after a failure it keeps its earlier contents.
        fillInfo(info, path, st);
    }
    return result;
}

int64_t FileDefaultOpt::transfer(int, int, int)
{
    return -1;
}

int FileDefaultOpt::fseek64(FILE* stream, int64_t offset, int origin)
{
    return ::fseeko(stream, static_cast<off_t>(offset), origin);
}

int64_t FileDefaultOpt::ftell64(FILE* stream)
{
    return ::ftello(stream);
}

// Takes the first free slot, or, for a null file system, clears the first slot holding exactly
// this prefix. When all slots are taken, or no slot matches, it returns without any sign.
// Registering a prefix twice uses two slots: the earlier one answers lookups, and each removal
// clears one.
void registerFileSystem(const char* prefix, IFileSystem* fileSystem)
{
    if (prefix == nullptr || prefix[0] == '\0') {
        return;
    }
    FileSystemTable& table = fileSystems();
    std::lock_guard<std::mutex> guard(table.lock);
    for (FileSystemEntry& entry : table.entries) {
        if (fileSystem != nullptr && entry.prefix[0] == '\0') {
            boundedStrncpy(entry.prefix, sizeof(entry.prefix), prefix, sizeof(entry.prefix) - 1);
            entry.fileSystem = fileSystem;
            return;
        }
        if (fileSystem == nullptr && strcmp(entry.prefix, prefix) == 0) {
            entry.prefix[0] = '\0';
            entry.fileSystem = nullptr;
            return;
        }
    }
}

// Slot order decides, not the longest match: with "/a" in the first slot and "/a/b" in the second,
// "/a/b/c" goes to the file system of "/a". The comparison is by characters rather than path
// parts, so "/a" also matches "/abc".
IFileSystem* getFileSystem(const char* path)
{
    FileSystemTable& table = fileSystems();
    std::lock_guard<std::mutex> guard(table.lock);
    for (const FileSystemEntry& entry : table.entries) {
        size_t length = strlen(entry.prefix);
        if (length > 0 && strncmp(path, entry.prefix, length) == 0) {
            return entry.fileSystem;
        }
    }
    return FileDefaultOpt::instance();
}

namespace Detail {

namespace {

// Large-file reads and writes move at most this many bytes per runtime call.
const int64_t largeChunk = 0x7fffffff;

} // namespace

// The state behind a file object. While no file is open, m_file and m_buffer are null, length and
// position are 0, and m_opt is the default file system.
template <typename Offset>
struct TFile<Offset>::Internal {
    static constexpr bool large = sizeof(Offset) == 8;

    FILE* m_file = nullptr;
    unsigned char* m_buffer = nullptr;
    // 0 also stands for a length not yet known; getLength() and load() then measure it by seeking
    // to the end.
    Offset m_length = 0;
    Offset m_position = 0;
    IFileSystem* m_opt = FileDefaultOpt::instance();

    int seekStream(Offset offset, int whence)
    {
        // Decided at compile time, so the 32-bit class never calls the 64-bit functions, nor the
        // other way round.
        if constexpr (large) {
            return m_opt->fseek64(m_file, offset, whence);
        } else {
            return m_opt->fseek(m_file, offset, whence);
        }
    }

    Offset tellStream()
    {
        Offset position;
        if constexpr (large) {
            position = m_opt->ftell64(m_file);
        } else {
            position = m_opt->ftell(m_file);
        }
        // Failure becomes 0, so the tracked position and the lengths measured with this are never
        // negative.
        return position < 0 ? 0 : position;
    }

    // Takes the position from the stream, since in append mode data lands at the end wherever the
    // position was. The length only grows: with length 100, a write ending at 50 leaves it, and
    // one ending at 105 raises it to 105.
    void followStream()
    {
        m_position = tellStream();
        if (m_length < m_position) {
            m_length = m_position;
        }
    }

    // Moves length bytes through op (fread or fwrite), in pieces for large files.
    template <typename Op>
    Offset move(Offset length, Op op, bool reading)
    {
        if (length <= 0) {
            return 0;
        }
        if constexpr (!large) {
            // The 32-bit class makes a single call, and a short count is returned as it is.
            return static_cast<Offset>(op(0, static_cast<size_t>(length)));
        } else {
            Offset done = 0;
            // A short but non-zero piece continues the loop; only a piece that moves nothing ends
            // it, and that includes reaching the end of the file. A full read of 5368709120 bytes
            // takes three calls: two of 2147483647 bytes and one of 1073741826.
            while (done < length) {
                size_t piece = static_cast<size_t>(length - done < largeChunk ? length - done : largeChunk);
                size_t moved = op(done, piece);
                if (moved == 0) {
                    printError(reading ? "[%s:%d] this:%p tid:%d, fread get error,total %jd has read %jd,expected %zu "
                                         "return %zu\n"
                                       : "[%s:%d] this:%p tid:%d, fwrite get error,total %jd has write %jd,expected %zu "
                                         "return %zu",
                               __FILE__, __LINE__, static_cast<void*>(this), Detail::systemThreadId(),
                               static_cast<intmax_t>(length), static_cast<intmax_t>(done), piece, moved);
                    break;
                }
                done += static_cast<Offset>(moved);
            }
            return done;
        }
    }
};

template <typename Offset>
TFile<Offset>::TFile() : m_internal(new Internal)
{
}

template <typename Offset>
TFile<Offset>::~TFile()
{
    unload();
}

template <typename Offset>
bool TFile<Offset>::open(const char* path, unsigned int flags)
{
    // Closes any earlier file and frees its buffer, so an object can be reused without calling
    // close() first.
    unload();
    m_internal->m_opt = getFileSystem(path);
    INFRA_ASSERT(m_internal->m_opt);

    const char* mode = "";
    // Access 2 alone gives "rb+", which needs an existing file; with fileCreate it gives "wb+",
    // and with fileKeep as well "ab+". An access value above 2 leaves the mode empty.
    switch (flags & 0xf) {
    case fileRead:
        mode = "rb";
        break;
    case fileWrite:
        mode = (flags & fileKeep) ? "ab" : "wb";
        break;
    case fileReadWrite:
        mode = !(flags & fileCreate) ? "rb+" : ((flags & fileKeep) ? "ab+" : "wb+");
        break;
    default:
        break;
    }
    std::string text(mode);
    if (!text.empty() && (flags & fileNoInherit)) {
        text += 'e';
    }

    Internal& m = *m_internal;
    m.m_file = m.m_opt->fopen(path, text.c_str());
    if (m.m_file == nullptr) {
        return false;
    }
    m.m_position = m.tellStream();
    FileInfo info;
    // With fileCreate and without fileKeep the length starts at 0 without asking the file system.
    // Otherwise stat supplies it, and a failed stat leaves 0, to be measured later.
    if ((flags & fileCreate) && !(flags & fileKeep)) {
        m.m_length = 0;
    } else {
        m.m_length = m.m_opt->stat(path, info) == 0 ? static_cast<Offset>(info.size) : 0;
    }
    return true;
}

template <typename Offset>
void TFile<Offset>::close()
{
    Internal& m = *m_internal;
    if (m.m_file == nullptr) {
        return;
    }
    // Must run while m_opt still names the file system that opened the stream, so the reset to the
    // default comes last.
    m.m_opt->fclose(m.m_file);
    m.m_file = nullptr;
    m.m_length = 0;
    m.m_position = 0;
    // Closing also frees the loaded contents, so a pointer returned by load() is invalid from here
    // on.
    delete[] m.m_buffer;
    m.m_buffer = nullptr;
    m.m_opt = FileDefaultOpt::instance();
}

template <typename Offset>
unsigned char* TFile<Offset>::load(const char* path)
{
    INFRA_ASSERT(!m_internal->m_buffer);
    // The access bits are 0, so this opens with "rb", and without fileCreate the length comes from
    // stat.
    if (!open(path, fileKeep)) {
        return nullptr;
    }
    Internal& m = *m_internal;
    // Files whose size is reported as 0, or whose stat failed, are measured by seeking to the end
    // and back. m_position is untouched and still matches the rewound stream.
    if (m.m_length == 0) {
        m.seekStream(0, SEEK_END);
        m.m_length = m.tellStream();
        m.seekStream(0, SEEK_SET);
    }
    if (m.m_length == 0) {
        return nullptr;
    }
    // Matters where size_t is narrower than the 64-bit offset; the cast in the allocation would
    // otherwise cut the length short.
    if (static_cast<uint64_t>(m.m_length) > SIZE_MAX) {
        return nullptr;
    }
    m.m_buffer = new (std::nothrow) unsigned char[static_cast<size_t>(m.m_length)];
    if (m.m_buffer == nullptr) {
        return nullptr;
    }
    seek(0, SEEK_SET);
    Offset length = m.m_length;
    Offset got = read(m.m_buffer, length);
    // All or nothing: a partial read frees the buffer and closes the file, so callers never see
    // incomplete contents.
    if (got < length) {
        if constexpr (Internal::large) {
            printError("[%s:%d] this:%p tid:%d, CLfsFile::load(): filename(%s), length(%ju), ret(%jd), %s\n", __FILE__,
                       __LINE__, static_cast<void*>(this), Detail::systemThreadId(), path,
                       static_cast<uintmax_t>(length), static_cast<intmax_t>(got), strerror(errno));
        } else {
            printError("[%s:%d] this:%p tid:%d, CFile::load(): filename(%s), length(%d), ret(%d), %s\n", __FILE__,
                       __LINE__, static_cast<void*>(this), Detail::systemThreadId(), path, static_cast<int>(length),
                       static_cast<int>(got), strerror(errno));
        }
        unload();
        return nullptr;
    }
    return m.m_buffer;
}

template <typename Offset>
void TFile<Offset>::unload()
{
    close();
    // close() returns early when no file is open, so the buffer is released here as well. After a
    // real close it is already null, and deleting null does nothing.
    delete[] m_internal->m_buffer;
    m_internal->m_buffer = nullptr;
}

template <typename Offset>
Offset TFile<Offset>::read(void* buffer, Offset length)
{
    Internal& m = *m_internal;
    if (m.m_file == nullptr) {
        return -1;
    }
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    Offset got = m.move(
        length, [&](Offset done, size_t piece) { return m.m_opt->fread(bytes + done, 1, piece, m.m_file); }, true);
    // Advances by the count actually read, without asking the stream. move() returns 0 for a zero
    // or negative length, so the position never goes back.
    m.m_position += got;
    return got;
}

template <typename Offset>
Offset TFile<Offset>::write(const void* data, Offset length)
{
    Internal& m = *m_internal;
    if (m.m_file == nullptr) {
        return -1;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    Offset put = m.move(
        length, [&](Offset done, size_t piece) { return m.m_opt->fwrite(bytes + done, 1, piece, m.m_file); }, false);
    m.followStream();
    return put;
}

template <typename Offset>
void TFile<Offset>::flush()
{
    Internal& m = *m_internal;
    if (m.m_file == nullptr) {
        return;
    }
    m.m_opt->fflush(m.m_file);
    // Asks the stream for its position again, so position and length match it after the flush.
    m.followStream();
}

template <typename Offset>
Offset TFile<Offset>::seek(Offset offset, int whence)
{
    Internal& m = *m_internal;
    if (m.m_file == nullptr) {
        return 0;
    }
    // Used only to detect a seek that changes nothing; the stream gets the caller's own offset and
    // origin. At position 30, SEEK_SET with 30 and SEEK_CUR with 0 both return 30 straight away.
    Offset target = whence == SEEK_SET ? offset : (whence == SEEK_CUR ? m.m_position + offset : m.m_length + offset);
    // Staying where it is needs no stream call; the end is always asked of the stream.
    if (target == m.m_position && whence != SEEK_END) {
        return m.m_position;
    }
    if (m.seekStream(offset, whence) != 0) {
        return 0;
    }
    m.m_position = m.tellStream();
    return m.m_position;
}

template <typename Offset>
Offset TFile<Offset>::getPosition()
{
    return m_internal->m_file != nullptr ? m_internal->m_position : 0;
}

template <typename Offset>
Offset TFile<Offset>::getLength()
{
    Internal& m = *m_internal;
    if (m.m_file == nullptr) {
        return 0;
    }
    if (m.m_length == 0) {
        m.seekStream(0, SEEK_END);
        m.m_length = m.tellStream();
        // Puts the stream back where it was, so asking for the length does not disturb the next
        // read or write.
        m.seekStream(m.m_position, SEEK_SET);
    }
    return m.m_length;
}

template <typename Offset>
char* TFile<Offset>::gets(char* buffer, Offset size)
{
    Internal& m = *m_internal;
    if (m.m_file == nullptr) {
        return nullptr;
    }
    // fgets takes its size as an int. Only the 64-bit class can get here, as a 32-bit size always
    // fits.
    if (static_cast<int64_t>(size) > INT_MAX) {
        printError("[%s:%d] this:%p tid:%d, Bytes need to be seeked has been over the ORVIK_MAX_INT_VALUE.\n",
                   __FILE__, __LINE__, static_cast<void*>(this), Detail::systemThreadId());
        return nullptr;
    }
    char* text = m.m_opt->fgets(buffer, static_cast<int>(size), m.m_file);
    if (text != nullptr) {
        // fgets does not report how much it read, so the length of the text is used; it includes
        // the newline if one was stored.
        m.m_position += static_cast<Offset>(strlen(text));
    }
    return text;
}

template <typename Offset>
int TFile<Offset>::puts(const char* text)
{
    Internal& m = *m_internal;
    if (m.m_file == nullptr) {
        return 0;
    }
    int result = m.m_opt->fputs(text, m.m_file);
    // fputs promises only a non-negative value on success, not a count, so the bytes are measured
    // with strlen.
    if (result >= 0) {
        m.m_position += static_cast<Offset>(strlen(text));
        if (m.m_length < m.m_position) {
            m.m_length = m.m_position;
        }
    }
    return result;
}

template <typename Offset>
bool TFile<Offset>::isOpen()
{
    return m_internal->m_file != nullptr;
}

template <typename Offset>
Offset TFile<Offset>::transfer(int argument1, int argument2)
{
    Internal& m = *m_internal;
    if (m.m_file == nullptr) {
        return -1;
    }
    // A result of 0 or less changes no state and goes back to the caller, as with the -1 of the
    // default file system.
    Offset moved = static_cast<Offset>(m.m_opt->transfer(fileno(m.m_file), argument1, argument2));
    if (moved > 0) {
        m.m_position += moved;
        m.m_length += moved;
    }
    return moved;
}

template <typename Offset>
bool TFile<Offset>::rename(const char* oldPath, const char* newPath)
{
    // The old path alone chooses the file system; newPath is handed to it even if it begins with
    // another registered prefix.
    return getFileSystem(oldPath)->rename(oldPath, newPath) == 0;
}

template <typename Offset>
bool TFile<Offset>::remove(const char* path)
{
    return getFileSystem(path)->remove(path) == 0;
}

template <typename Offset>
bool TFile<Offset>::makeDirectory(const char* path)
{
    return getFileSystem(path)->mkdir(path) == 0;
}

template <typename Offset>
bool TFile<Offset>::removeDirectory(const char* path)
{
    return getFileSystem(path)->rmdir(path) == 0;
}

template <typename Offset>
bool TFile<Offset>::statFS(const char* path, uint64_t& userFree, uint64_t& total, uint64_t& totalFree)
{
    return getFileSystem(path)->statfs(path, userFree, total, totalFree) == 0;
}

template <typename Offset>
bool TFile<Offset>::access(const char* path, int mode)
{
    return getFileSystem(path)->access(path, mode) == 0;
}

template <typename Offset>
bool TFile<Offset>::stat(const char* path, FileInfo& info)
{
    return getFileSystem(path)->stat(path, info) == 0;
}

// The member bodies exist only in this source file, and the header declares these two
// instantiations extern. Another offset type would compile against the header but fail to link
// unless it is added here.
template class TFile<int32_t>;
template class TFile<int64_t>;

} // namespace Detail

} // namespace Infra
} // namespace Orvik
