/*
 * Names the calling thread through the pthread library's non-portable call.
 */
#include "platform/thread_name.h"

#include <pthread.h>

namespace cvd::platform {

void setCurrentThreadName(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace cvd::platform
