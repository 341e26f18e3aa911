/*
 * Runs one player operation per task and passes its result on. A task is filled by init, run once
 * by execute and then deleted; execute hands the parameter to the subclass's executeInside, which
 * calls the player and, for play, stop and seek, also sets the player's state. The result then
 * goes to the player's listener unless reporting is off, there is no listener or the player
 * delivers its result asynchronously. The heap parameter has one owner at a time: the task until
 * it runs, executeInside afterwards.
 */
#include "player/task/Task.h"

#include "base/Infra3/Thread.h"
#include "player/PlayerLog.h"
#include "player/player/StreamPlayer.h"
#include "window/videowindowmanager/IVideoAdapter.h"

namespace Orvik {
namespace Player {

namespace {

const char* const logTag = "Task";

// Deleting through a void pointer is undefined, so the type decides the cast: int32_t for a seek,
// bool for the rest. A new task with another kind of parameter needs its own branch here.
void freeParameter(int type, void* parameter)
{
    if (type == Task::typeSeek) {
        delete static_cast<int32_t*>(parameter);
    } else {
        delete static_cast<bool*>(parameter);
    }
}

// The flag of a pause or resume, freed; false when none was given.
bool takeFlag(void* parameter)
{
    auto* flag = static_cast<bool*>(parameter);
    const bool value = flag != nullptr && *flag;
    delete flag;
    return value;
}

int threadId() { return Infra::CThread::getCurrentThreadID(); }

// The player's network stream; null for a player without one.
StreamPlayer* streamOf(IPlayer& player) { return dynamic_cast<StreamPlayer*>(&player); }

} // namespace

Task::Task(Type type) : m_type(type) {}

Task::~Task()
{
    // A task that ran freed it in executeInside.
    if (m_parameter != nullptr) {
        // Reached by a task deleted unrun, such as a waiting seek replaced by a newer one.
        freeParameter(m_type, m_parameter);
    }
}

// Call it once and before the task is posted: posting reads the key, and a second call would
// overwrite a parameter that is still owned.
void Task::init(const Memory::TSharedPtr<IPlayer>& player, const std::string& key, void* parameter, bool report)
{
    m_player = player;
    m_key = key;
    m_parameter = parameter;
    m_report = report;
}

void Task::execute()
{
    void* parameter = m_parameter;
    // Cleared before the run, because executeInside frees the value and the destructor would
    // otherwise free it again.
    m_parameter = nullptr;
    const int result = executeInside(parameter);
    // Looked at after the run, so a dropReport made inside executeInside still takes effect.
    if (!m_report) {
        return;
    }
    IVideoAdapter* listener = m_player->getListener();
    if (listener == nullptr || m_player->isAsyncResult()) {
        return;
    }
    PLAYER_LOG(logTag, "onPlayerResult, ret=%d, source=%d(%s), %s\n", result, getType(), getName(),
               m_player->toString().c_str());
    // The task type serves as the source code, so a seek reports 4.
    listener->onPlayerResult(m_player->getIndex(), result, getType(), 0);
}

PlayTask::PlayTask() : Task(typePlay) {}

int PlayTask::executeInside(void*)
{
    PLAYER_LOG(logTag, "execute play. ThreadID:%d, %s\n", threadId(), player().toString().c_str());
    player().setAsyncPlay(true);
    const int result = player().play();
    // Only 1 counts as success; any other result marks the player as failed.
    player().setState(result == 1 ? playStatePlaying : playStateFailed);
    return result;
}

int PlayTask::getType() { return typePlay; }

const char* PlayTask::getName() { return "PLAY"; }

StopTask::StopTask() : Task(typeStop) {}

int StopTask::executeInside(void*)
{
    PLAYER_LOG(logTag, "execute stop. ThreadID:%d, %s\n", threadId(), player().toString().c_str());
    const int result = player().stop();
    // The state becomes stopped whatever stop returned; the listener still gets the real result.
    player().setState(playStateStopped);
    return result;
}

int StopTask::getType() { return typeStop; }

const char* StopTask::getName() { return "STOP"; }

PauseTask::PauseTask() : Task(typePause) {}

// Without a flag, or with a false one, the player itself is paused. A true flag pauses the network
// stream instead, and gives 0 when the player has none. The player's state is not set here.
int PauseTask::executeInside(void* parameter)
{
    PLAYER_LOG(logTag, "execute pause. ThreadID:%d, %s\n", threadId(), player().toString().c_str());
    if (!takeFlag(parameter)) {
        return player().pause();
    }
    StreamPlayer* stream = streamOf(player());
    return stream != nullptr ? stream->pauseStream() : 0;
}

int PauseTask::getType() { return typePause; }

const char* PauseTask::getName() { return "PAUSE"; }

ResumeTask::ResumeTask() : Task(typeResume) {}

// Chooses between player and stream in the same way as PauseTask.
int ResumeTask::executeInside(void* parameter)
{
    PLAYER_LOG(logTag, "execute resume. ThreadID:%d, %s\n", threadId(), player().toString().c_str());
    if (!takeFlag(parameter)) {
        return player().resume();
    }
    StreamPlayer* stream = streamOf(player());
    return stream != nullptr ? stream->resumeStream() : 0;
}

int ResumeTask::getType() { return typeResume; }

const char* ResumeTask::getName() { return "RESUME"; }

SeekTask::SeekTask() : Task(typeSeek) {}

int SeekTask::executeInside(void* parameter)
{
    PLAYER_LOG(logTag, "execute seek. ThreadID:%d, %s\n", threadId(), player().toString().c_str());
    auto* time = static_cast<int32_t*>(parameter);
    // A missing time seeks to 0. The value is copied out so the heap copy can be freed before the
    // seek.
    const int32_t seconds = time != nullptr ? *time : 0;
    delete time;
    const int result = player().seekByTime(seconds);
    // A successful seek leaves the state at playing, whatever it was before.
    player().setState(result == 1 ? playStatePlaying : playStateFailed);
    return result;
}

int SeekTask::getType() { return typeSeek; }

const char* SeekTask::getName() { return "SEEK"; }

} // namespace Player
} // namespace Orvik
