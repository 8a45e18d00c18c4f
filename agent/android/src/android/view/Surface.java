package android.view;

/** An encoder input surface; dev.halvero.phonehost.Mirroring knows whether a display feeds it. */
public class Surface {
    public static final int ROTATION_0 = 0;
    public static final int ROTATION_90 = 1;
    public static final int ROTATION_180 = 2;
    public static final int ROTATION_270 = 3;

    private volatile boolean released;

    public Surface() {}

    public boolean isValid() { return !released; }
    public void release() { released = true; }
}
