// What a talker tells the window manager, on the talk threads. It has no
// destructor slot: nobody deletes a listener through it.
#pragma once

class ITalkerListener {
public:
    virtual void onPlayReady() = 0;
    virtual void onState(int state) = 0;

protected:
    ~ITalkerListener() = default;
};
