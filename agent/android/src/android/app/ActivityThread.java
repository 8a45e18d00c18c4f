package android.app;

import android.content.Context;
import android.os.Handler;

/**
 * The process's activity thread: the system context and the initial application. Like
 * the platform's, it owns a handler on the calling thread's looper, so it cannot be made
 * on a thread that has none.
 */
public final class ActivityThread {
    private static ActivityThread current;

    private final Handler mH = new Handler();
    private final ContextImpl systemContext = new ContextImpl("android");
    private Application mInitialApplication;

    private ActivityThread() {}

    /** A fresh thread attached as the system's, as the platform makes one on every call. */
    public static synchronized ActivityThread systemMain() {
        current = new ActivityThread();
        return current;
    }

    public static synchronized ActivityThread currentActivityThread() { return current; }

    public Context getSystemContext() { return systemContext; }

    public Application getApplication() { return mInitialApplication; }

    public static Application currentApplication() {
        ActivityThread thread = currentActivityThread();
        return thread == null ? null : thread.mInitialApplication;
    }
}
