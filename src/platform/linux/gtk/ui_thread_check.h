// The one thread that may call GTK, GDK, WebKit or GDK's Xlib connection: the thread that initialised GTK
// and runs its loop. Xlib is used without XInitThreads and GTK is not thread-safe, so a call from any other
// thread can corrupt the display connection at random, far from its cause. Internal to src/platform/linux.
#pragma once

namespace tavolet::platform::desktop {

// Makes the calling thread the UI thread (where GTK is initialised).
void mark_ui_thread();
// Whether the calling thread is the UI thread; false everywhere until one is marked.
bool is_marked_ui_thread();

#ifdef NDEBUG
inline void assert_ui_thread(const char*) {}
#else
// Development builds stop at once, naming the operation, when a GTK-backed entry point runs on another
// thread than the marked one. A program that marks none (a probe that drives GTK alone) is not checked.
void assert_ui_thread(const char* operation);
#endif

}  // namespace tavolet::platform::desktop
