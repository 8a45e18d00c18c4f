package android.view;

/** An encoder input surface; a mirroring virtual display marks it as fed. */
public class Surface {
    public static final int ROTATION_0 = 0;
    public static final int ROTATION_90 = 1;
    public static final int ROTATION_180 = 2;
    public static final int ROTATION_270 = 3;

    private volatile boolean mirrored;
    private volatile boolean released;

    public Surface() {}

    public void setMirrored(boolean value) { mirrored = value; }
    public boolean isMirrored() { return mirrored && !released; }
    public boolean isValid() { return !released; }
    public void release() { released = true; }
}
