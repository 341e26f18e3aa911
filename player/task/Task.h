// One blocking player operation packaged to run on a task thread: it runs
// the operation, sets the player's state and reports the result to the
// player's listener. Tasks of one key (the camera's URL) run in order.
//
// Threads: built and initialised on the page's thread, executed and deleted
// on one task thread; the player's own locks guard what the operation does.
#pragma once

#include <cstdint>
#include <string>

#include "base/Memory/SharedPtr.h"
#include "player/player/IPlayer.h"

namespace Orvik {
namespace Player {

class Task {
public:
    // The kinds; also the source codes of onPlayerResult.
    enum Type { typePlay = 0, typeStop = 1, typePause = 2, typeResume = 3, typeSeek = 4 };

    virtual ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // parameter: null, or a heap value the task takes over: a bool for pause
    // and resume (true: the network stream), an int32_t time for seek.
    void init(const Memory::TSharedPtr<IPlayer>& player, const std::string& key, void* parameter, bool report);
    std::string getKey() const { return m_key; }
    // The player acted on; not owned through this pointer.
    IPlayer* getPlayer() const { return m_player.get(); }
    // Runs once.
    void execute();
    virtual int executeInside(void* parameter) = 0;
    virtual int getType() = 0;
    virtual const char* getName() = 0;

protected:
    explicit Task(Type type);
    IPlayer& player() { return *m_player; }
    // The result of this run goes to no listener.
    void dropReport() { m_report = false; }

private:
    Memory::TSharedPtr<IPlayer> m_player;
    bool m_report = false;
    std::string m_key;
    void* m_parameter = nullptr;
    const Type m_type;
};

class PlayTask : public Task {
public:
    PlayTask();
    int executeInside(void* parameter) override;
    int getType() override;
    const char* getName() override;
};

class StopTask : public Task {
public:
    StopTask();
    int executeInside(void* parameter) override;
    int getType() override;
    const char* getName() override;
};

class PauseTask : public Task {
public:
    PauseTask();
    int executeInside(void* parameter) override;
    int getType() override;
    const char* getName() override;
};

class ResumeTask : public Task {
public:
    ResumeTask();
    int executeInside(void* parameter) override;
    int getType() override;
    const char* getName() override;
};

class SeekTask : public Task {
public:
    SeekTask();
    int executeInside(void* parameter) override;
    int getType() override;
    const char* getName() override;
};

} // namespace Player
} // namespace Orvik
