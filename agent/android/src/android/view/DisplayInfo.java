package android.view;

/** Display facts as the display manager hands them out (public fields, as on the phone). */
public final class DisplayInfo {
    public int layerStack;
    public int type = 1;
    public int logicalWidth;
    public int logicalHeight;
    public int rotation;
    public int logicalDensityDpi = 420;
    public int state;
    public String name = "Built-in Screen";

    @Override
    public String toString() {
        return "DisplayInfo{\"" + name + "\", " + logicalWidth + " x " + logicalHeight + ", rotation " + rotation
                + ", state " + state + "}";
    }
}
