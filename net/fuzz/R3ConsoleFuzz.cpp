// Bytes from a telnet client through the filter and line editor, each
// finished line run against a command box.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/NetFramework/R3Daemon.h"

using namespace Orvik::NetFramework;

namespace {

// Arguments are whatever the input spells: added without sign, so that no
// sum overflows.
int32_t sink(int32_t a, int32_t b, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t j)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b) + static_cast<uint32_t>(j));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TFuncBox* box = [] {
        TFuncBox* made = new TFuncBox;
        made->Register(&sink, "a", "");
        made->Register(&sink, "threadpool", "");
        return made;
    }();
    CR3LineEditor editor;
    std::string echo;
    for (size_t i = 0; i < size; ++i) {
        const char* notice = nullptr;
        if (editor.Put(data[i], echo, &notice)) {
            box->Run(editor.Line());
            editor.ClearLine();
        }
        if (echo.size() > 65536) {
            echo.clear();
        }
    }
    return 0;
}
