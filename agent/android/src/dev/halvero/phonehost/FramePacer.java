package dev.halvero.phonehost;

/** Paces a loop at a frame rate; after a long stall it starts afresh instead of catching up. */
final class FramePacer {
    private final long periodNs;
    private long next = System.nanoTime();

    FramePacer(int fps) {
        periodNs = 1_000_000_000L / fps;
    }

    void awaitNext() throws InterruptedException {
        next += periodNs;
        long wait = next - System.nanoTime();
        if (wait < -periodNs) {
            next = System.nanoTime();
        } else if (wait > 0) {
            Thread.sleep(wait / 1_000_000L, (int) (wait % 1_000_000L));
        }
    }
}
