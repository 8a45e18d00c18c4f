package android.os;

/** A per-thread looper marker; the host services need no message queue. */
public final class Looper {
    private static final ThreadLocal<Looper> CURRENT = new ThreadLocal<>();
    private static Looper main;
    private final Thread thread = Thread.currentThread();

    private Looper() {}

    public static void prepare() {
        if (CURRENT.get() != null) {
            throw new RuntimeException("Only one Looper may be created per thread");
        }
        CURRENT.set(new Looper());
    }

    public static synchronized void prepareMainLooper() {
        prepare();
        if (main != null) {
            throw new IllegalStateException("The main Looper has already been prepared.");
        }
        main = CURRENT.get();
    }

    public static Looper myLooper() { return CURRENT.get(); }
    public static synchronized Looper getMainLooper() { return main; }
    public Thread getThread() { return thread; }
}
