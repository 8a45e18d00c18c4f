package android.app;

import android.os.Handler;

/**
 * The process's activity thread: the system context and the initial application. Like
 * the platform's, it owns a handler on the calling thread's looper, so it cannot be made
 * on a thread that has none.
 */
public final class ActivityThread {
    private static ActivityThread hostCurrent;

    private final Handler hostHandler = new Handler();
    private final ContextImpl hostSystemContext;
    Application mInitialApplication;

    ActivityThread() {
        hostSystemContext = ContextImpl.createSystemContext(this);
    }

    /** A fresh thread attached as the system's, as the platform makes one on every call. */
    public static ActivityThread systemMain() {
        ActivityThread thread = new ActivityThread();
        synchronized (ActivityThread.class) {
            hostCurrent = thread;
        }
        return thread;
    }

    public static synchronized ActivityThread currentActivityThread() { return hostCurrent; }

    public ContextImpl getSystemContext() { return hostSystemContext; }

    public Application getApplication() { return mInitialApplication; }

    public static Application currentApplication() {
        ActivityThread thread = currentActivityThread();
        return thread == null ? null : thread.mInitialApplication;
    }
}
