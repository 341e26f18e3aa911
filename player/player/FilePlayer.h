// The player of a local recording file (camera type 0): the port reads,
// decodes and renders the file itself and tells the file's range, its index
// and its end; MP4 files are sought by position.
//
// Threads: play, stop and seek run on task threads under the port lock; the
// file callbacks run on the library's threads and report under the listener
// lock. The file-end callback stops the player too: it takes the port lock
// only when free, as a stop or seek holding it waits for the callbacks in
// flight, and leaves the port to that stop or seek otherwise.
#pragma once

#include <atomic>
#include <cstdint>

#include "player/player/Player.h"

namespace Orvik {
namespace Player {

class FilePlayer : public Player {
public:
    // Stops a file still playing: its callbacks point into this player.
    ~FilePlayer() override;

    int getPlayType() override;
    bool isAsyncResult() override;
    void attachWindow(void* window) override;
    void detachWindow() override;
    // 1 when playing; 0 when already playing or the file cannot be played.
    int play() override;
    // 0 when no port is held or the port refused to stop or close the file.
    int stop() override;
    // MP4 only: t seconds of the total time; 0 for other files.
    int seekByTime(int t) override;

private:
    static void onFileTime(long port, long begin, long end, void* user);
    static void onFileEnd(long port, void* user);
    static void onFileIndex(long port, void* user);
    void reportRange(int32_t begin, int32_t end);
    void setFileCallbacks(long port, bool on);
    int stopInside();
    bool isMp4();

    // Written by the file callbacks, read by seeks.
    std::atomic<int32_t> m_totalTime{0};
    std::atomic<int32_t> m_fileBegin{0};
    std::atomic<int32_t> m_fileEnd{0};
    // A play, stop or seek holds the port lock.
    std::atomic<bool> m_portBusy{false};
    // File ends still reporting after they let the port go; the destructor
    // waits for them, as nothing else holds the player then.
    std::atomic<int> m_endReports{0};
};

} // namespace Player
} // namespace Orvik
