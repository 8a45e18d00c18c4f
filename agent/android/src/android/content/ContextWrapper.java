package android.content;

import android.content.pm.PackageManager;

public class ContextWrapper extends Context {
    private Context base;

    public ContextWrapper(Context base) { this.base = base; }

    protected void attachBaseContext(Context context) {
        if (base != null) {
            throw new IllegalStateException("Base context already set");
        }
        base = context;
    }

    public Context getBaseContext() { return base; }
    @Override public String getPackageName() { return base.getPackageName(); }
    @Override public String getOpPackageName() { return base.getOpPackageName(); }
    @Override public AttributionSource getAttributionSource() { return base.getAttributionSource(); }
    @Override public Object getSystemService(String name) { return base.getSystemService(name); }
    @Override public Context getApplicationContext() { return base.getApplicationContext(); }
    @Override public Context createPackageContext(String packageName, int flags)
            throws PackageManager.NameNotFoundException {
        return base.createPackageContext(packageName, flags);
    }
}
