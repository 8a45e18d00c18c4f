package android.os;

/** Phone clocks: both count from this process's start on the host, like an uptime. */
public final class SystemClock {
    private static final long ORIGIN = System.nanoTime() - 60_000_000_000L;

    private SystemClock() {}

    public static long uptimeMillis() { return (System.nanoTime() - ORIGIN) / 1_000_000L; }
    public static long elapsedRealtime() { return (System.nanoTime() - ORIGIN) / 1_000_000L; }
    public static long elapsedRealtimeNanos() { return System.nanoTime() - ORIGIN; }

    public static void sleep(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
