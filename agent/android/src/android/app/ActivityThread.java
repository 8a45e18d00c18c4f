package android.app;

import android.content.Context;

/** The process's activity thread: the system context and the initial application. */
public final class ActivityThread {
    private static ActivityThread current;

    private final ContextImpl systemContext = new ContextImpl("android");
    private Application mInitialApplication;

    private ActivityThread() {}

    public static synchronized ActivityThread systemMain() {
        if (current == null) {
            current = new ActivityThread();
        }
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
