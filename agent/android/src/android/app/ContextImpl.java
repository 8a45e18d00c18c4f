package android.app;

import android.content.Context;
import android.content.pm.PackageManager;
import android.hardware.input.InputManager;
import android.media.AudioManager;
import android.os.PowerManager;

/** The system context and package contexts of the simulated phone. */
final class ContextImpl extends Context {
    private static final InputManager INPUT = new InputManager();
    private static final AudioManager AUDIO = new AudioManager();
    private static final PowerManager POWER = new PowerManager();

    private final String packageName;

    ContextImpl(String packageName) { this.packageName = packageName; }

    @Override public String getPackageName() { return packageName; }
    @Override public Context getApplicationContext() { return this; }

    @Override
    public Object getSystemService(String name) {
        switch (name) {
            case INPUT_SERVICE: return INPUT;
            case AUDIO_SERVICE: return AUDIO;
            case POWER_SERVICE: return POWER;
            default: return null;
        }
    }

    @Override
    public Context createPackageContext(String name, int flags) throws PackageManager.NameNotFoundException {
        if (!name.equals("android") && !name.equals("com.android.shell")) {
            throw new PackageManager.NameNotFoundException("Application package " + name + " not found");
        }
        return new ContextImpl(name);
    }
}
