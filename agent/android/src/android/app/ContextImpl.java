package android.app;

import android.content.AttributionSource;
import android.content.ClipboardManager;
import android.content.Context;
import android.content.pm.PackageManager;
import android.hardware.input.InputManager;
import android.media.AudioManager;
import android.os.PowerManager;
import android.os.Process;
import dev.halvero.phonehost.Hidden;
import dev.halvero.phonehost.PhoneState;

/** The system context and package contexts of the simulated phone. */
class ContextImpl extends Context {
    private static final InputManager HOST_INPUT = Hidden.construct(InputManager.class, new Class<?>[0]);
    private static final AudioManager HOST_AUDIO = new AudioManager();
    private static final PowerManager HOST_POWER = Hidden.construct(PowerManager.class, new Class<?>[0]);

    private final String hostPackageName;
    private ClipboardManager hostClipboard;

    private ContextImpl(String packageName) { hostPackageName = packageName; }

    static ContextImpl createSystemContext(ActivityThread mainThread) { return new ContextImpl("android"); }

    @Override public String getPackageName() { return hostPackageName; }
    @Override public String getOpPackageName() { return hostPackageName; }
    @Override public Context getApplicationContext() { return this; }

    /** This process's identity: the shell user, whatever package the context names. */
    @Override
    public AttributionSource getAttributionSource() {
        return new AttributionSource.Builder(Process.myUid()).setPackageName(hostPackageName).build();
    }

    @Override
    public Object getSystemService(String name) {
        switch (name) {
            case INPUT_SERVICE: return HOST_INPUT;
            case AUDIO_SERVICE: return HOST_AUDIO;
            case POWER_SERVICE: return HOST_POWER;
            case CLIPBOARD_SERVICE:
                if (!PhoneState.flag("clipboard.service", true)) {
                    return null;
                }
                synchronized (this) {
                    if (hostClipboard == null) {
                        hostClipboard = new ClipboardManager(this, null);
                    }
                    return hostClipboard;
                }
            default: return null;
        }
    }

    @Override
    public Context createPackageContext(String packageName, int flags) throws PackageManager.NameNotFoundException {
        if (!packageName.equals("android") && !packageName.equals("com.android.shell")) {
            throw new PackageManager.NameNotFoundException("Application package " + packageName + " not found");
        }
        return new ContextImpl(packageName);
    }
}
