// Hooks through which the application sees the server's threads without the server knowing
// who listens. The server's tasks and spans report into lib/task.
#pragma once

namespace http {

// Called on the creating thread just before the server starts each of its threads, so that
// the diagnostics can keep the stacks that created them. Set it before the server starts.
using ThreadCreationObserver = void (*)();
void SetThreadCreationObserver(ThreadCreationObserver observer);
void NotifyThreadCreation();

// Called on a worker thread once a second has passed in which none of its connections ended,
// after some did, so that what the thread keeps for quick reuse can go back: a thread that goes
// quiet after a burst of closes would keep it. Set it before the server starts.
using WorkerQuietObserver = void (*)();
void SetWorkerQuietObserver(WorkerQuietObserver observer);
void NotifyWorkerQuiet();

}  // namespace http
