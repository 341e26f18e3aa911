// Answers of a message channel. Slot order fixed.
#pragma once

struct CBMessageBack;

class ISocketListener {
public:
    virtual ~ISocketListener() = default;
    virtual void MessageBack(CBMessageBack* answer) = 0;
};
