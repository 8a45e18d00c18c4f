package android.os;

/** Thread priorities are recorded per thread only; the host scheduler is left alone. */
public class Process {
    public static final int THREAD_PRIORITY_DEFAULT = 0;
    public static final int THREAD_PRIORITY_DISPLAY = -4;
    public static final int THREAD_PRIORITY_AUDIO = -16;
    public static final int SHELL_UID = 2000;

    private static final ThreadLocal<Integer> PRIORITY = ThreadLocal.withInitial(() -> 0);

    public static void setThreadPriority(int priority) {
        if (priority < -20 || priority > 19) {
            throw new IllegalArgumentException("bad priority " + priority);
        }
        PRIORITY.set(priority);
    }

    public static int getThreadPriority(int tid) { return PRIORITY.get(); }
    public static int myPid() { return (int) ProcessHandle.current().pid(); }
    public static int myUid() { return SHELL_UID; }
}
