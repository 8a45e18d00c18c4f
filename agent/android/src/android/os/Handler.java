package android.os;

/** A handler bound to a looper; without one on the thread it refuses, as the platform does. */
public class Handler {
    private final Looper looper;

    public Handler() {
        looper = Looper.myLooper();
        if (looper == null) {
            throw new RuntimeException("Can't create handler inside thread " + Thread.currentThread()
                    + " that has not called Looper.prepare()");
        }
    }

    public Handler(Looper looper) {
        if (looper == null) {
            throw new NullPointerException();
        }
        this.looper = looper;
    }

    public final Looper getLooper() { return looper; }
}
