// Waiting for something the model's own thread makes happen.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls until the condition holds; the deadline only bounds a failing test.
inline bool eventually(const std::function<bool()>& cond)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}
