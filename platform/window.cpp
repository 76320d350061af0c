// The SDL2 window backend (being written).
#include "platform/backend.h"

#include <cstdio>

namespace display {

Backend* make_window_backend() {
    class None final : public Backend {
    public:
        const char* name() const override { return "window"; }
        bool open(int, int) override {
            std::fprintf(stderr, "zulan: no window backend yet; run with --display=headless\n");
            return false;
        }
        void close() override {}
        bool shows() const override { return false; }
        void present(const uint32_t*, int, int) override {}
        void pump() override {}
        void wait(long) override {}
    };
    return new None;
}

} // namespace display
