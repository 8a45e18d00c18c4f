package android.os;

public class Binder implements IBinder {
    private final String descriptor;

    public Binder() { this("binder"); }
    public Binder(String descriptor) { this.descriptor = descriptor; }
}
