package android.content;

import android.content.pm.PackageManager;

public abstract class Context {
    public static final int CONTEXT_INCLUDE_CODE = 1;
    public static final int CONTEXT_IGNORE_SECURITY = 2;
    public static final String AUDIO_SERVICE = "audio";
    public static final String POWER_SERVICE = "power";
    public static final String INPUT_SERVICE = "input";
    public static final String DISPLAY_SERVICE = "display";
    public static final String CLIPBOARD_SERVICE = "clipboard";

    public abstract String getPackageName();
    public abstract Object getSystemService(String name);
    public abstract Context getApplicationContext();
    public abstract Context createPackageContext(String packageName, int flags)
            throws PackageManager.NameNotFoundException;

    public String getOpPackageName() { return getPackageName(); }
    public AttributionSource getAttributionSource() {
        return new AttributionSource.Builder(android.os.Process.myUid()).setPackageName(getOpPackageName()).build();
    }
}
