// Makes thread creation fail while it lives, so tests can reach the logger's
// printer-start failure: new threads get a stack larger than any address space.
#pragma once

#include <pthread.h>

#include <cstddef>

class failing_thread_starts {
  public:
    failing_thread_starts() {
        saved_ok_ = pthread_getattr_default_np(&saved_) == 0;
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, (size_t) 1 << 62);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }

    ~failing_thread_starts() {
        if (saved_ok_) {
            pthread_setattr_default_np(&saved_);
            pthread_attr_destroy(&saved_);
        }
    }

    failing_thread_starts(const failing_thread_starts &)             = delete;
    failing_thread_starts & operator=(const failing_thread_starts &) = delete;

  private:
    pthread_attr_t saved_;
    bool           saved_ok_ = false;
};
