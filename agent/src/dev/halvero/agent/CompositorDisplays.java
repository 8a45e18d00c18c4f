package dev.halvero.agent;

import android.os.Build;
import android.os.IBinder;
import dalvik.system.PathClassLoader;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;

/**
 * The compositor's display calls, wherever this release keeps them, found by their
 * parameter types. The built-in panel's token: SurfaceControl up to Android 13, then the
 * system server's DisplayControl. Displays made in the compositor: SurfaceControl up to
 * Android 14, then DisplayControl (createDisplay on 14, createVirtualDisplay from 15 on;
 * each release keeps a (String, boolean) form). DisplayControl lives in services.jar and
 * its natives in the "android_servers" library, which the release's native loader must
 * let this process load (see loadDisplayControl). Panel power itself stays on SurfaceControl.
 */
final class CompositorDisplays {
    static final String SURFACE_CONTROL = "android.view.SurfaceControl";
    static final String DISPLAY_CONTROL = "com.android.server.display.DisplayControl";
    static final String CLASS_LOADER_FACTORY = "com.android.internal.os.ClassLoaderFactory";
    static final String SERVICES_JAR = "/system/framework/services.jar";
    static final String SERVER_LIBRARY = "android_servers";
    static final String SYSTEM_LIBRARIES = "/system/lib64";
    static final Class<?>[] CREATE_PARAMETERS = {String.class, boolean.class};
    static final Class<?>[] DESTROY_PARAMETERS = {IBinder.class};

    /** The class (and, for DisplayControl, the loader) that answered, as logged: "SurfaceControl", ... */
    final String route;
    private final Method first;
    private final Method second;

    private CompositorDisplays(String route, Method first, Method second) {
        this.route = route;
        this.first = first;
        this.second = second;
    }

    private static CompositorDisplays tokens;
    private static CompositorDisplays creation;
    private static Class<?> displayControl;
    private static String displayControlLoader;
    private static Exception displayControlMissing;

    /** Where the built-in panel's token comes from; looked up once per process. */
    static synchronized CompositorDisplays tokens() throws Exception {
        if (tokens == null) {
            Class<?> owner = Class.forName(SURFACE_CONTROL);
            String route = "SurfaceControl";
            if (method(owner, "getPhysicalDisplayIds") == null) {
                owner = displayControl();
                route = "DisplayControl loader=" + displayControlLoader;
            }
            Method ids = method(owner, "getPhysicalDisplayIds");
            Method token = method(owner, "getPhysicalDisplayToken", long.class);
            if (ids == null || token == null) {
                throw new NoSuchMethodException(owner.getName() + ".getPhysicalDisplayToken");
            }
            tokens = new CompositorDisplays(route, ids, token);
        }
        return tokens;
    }

    /** Where displays are made in the compositor; looked up once per process. */
    static synchronized CompositorDisplays creation() throws Exception {
        if (creation == null) {
            Class<?> owner = Class.forName(SURFACE_CONTROL);
            String route = "SurfaceControl";
            Method create = method(owner, "createDisplay", CREATE_PARAMETERS);
            if (create == null) {
                owner = displayControl();
                route = "DisplayControl loader=" + displayControlLoader;
            }
            CompositorDisplays found = new CompositorDisplays(route,
                    firstMethod(owner, CREATE_PARAMETERS, "createDisplay", "createVirtualDisplay"),
                    firstMethod(owner, DESTROY_PARAMETERS, "destroyDisplay", "destroyVirtualDisplay"));
            if (found.first == null || found.second == null) {
                throw new NoSuchMethodException(owner.getName() + ": no display creation with (String, boolean)");
            }
            creation = found;
        }
        return creation;
    }

    private static Method method(Class<?> owner, String name, Class<?>... parameters) {
        try {
            return owner.getMethod(name, parameters);
        } catch (NoSuchMethodException e) {
            return null;
        }
    }

    private static Method firstMethod(Class<?> owner, Class<?>[] parameters, String... names) {
        for (String name : names) {
            Method found = method(owner, name, parameters);
            if (found != null) {
                return found;
            }
        }
        return null;
    }

    /**
     * DisplayControl with its natives, loaded once: the server library binds to one class
     * loader only, so a failure is remembered rather than retried.
     */
    static synchronized Class<?> displayControl() throws Exception {
        if (displayControl == null && displayControlMissing == null) {
            try {
                displayControl = loadDisplayControl();
            } catch (Exception e) {
                displayControlMissing = e;
            } catch (LinkageError e) {
                displayControlMissing = new IllegalStateException(e.toString(), e);
            }
        }
        if (displayControl == null) {
            throw displayControlMissing;
        }
        return displayControl;
    }

    /**
     * A class loader over services.jar that may load the server library. The native
     * loader gives a class loader the platform did not make an isolated linker namespace,
     * which may not load /system/lib64 libraries (Android 14; on 15 and 16 it may, when
     * the caller's classes and the library sit in the same partition and the device's
     * ART module has that rule). A loader made the way the platform makes the system
     * server's own (ClassLoaderFactory, a shared namespace with the system's library path)
     * may on every release that has the factory; a plain loader is the fallback.
     */
    static Class<?> loadDisplayControl() throws Exception {
        Throwable factoryFailure;
        try {
            return loadWith(factoryLoader(), "ClassLoaderFactory");
        } catch (Exception e) {
            factoryFailure = e;
        } catch (LinkageError e) {
            factoryFailure = e;
        }
        try {
            return loadWith(new PathClassLoader(SERVICES_JAR, ClassLoader.getSystemClassLoader()), "PathClassLoader");
        } catch (Exception e) {
            e.addSuppressed(factoryFailure);
            throw e;
        } catch (LinkageError e) {
            IllegalStateException failure = new IllegalStateException(e.toString(), e);
            failure.addSuppressed(factoryFailure);
            throw failure;
        }
    }

    private static ClassLoader factoryLoader() throws Exception {
        Class<?> factory = Class.forName(CLASS_LOADER_FACTORY);
        Method create = factory.getMethod("createClassLoader", String.class, String.class, String.class,
                ClassLoader.class, int.class, boolean.class, String.class);
        String libraries = System.getProperty("java.library.path", SYSTEM_LIBRARIES);
        return (ClassLoader) call(create, null, SERVICES_JAR, libraries, libraries, ClassLoader.getSystemClassLoader(),
                Build.VERSION.SDK_INT, true, null);
    }

    private static Class<?> loadWith(ClassLoader loader, String name) throws Exception {
        Class<?> control = loader.loadClass(DISPLAY_CONTROL);
        Method load = Runtime.class.getDeclaredMethod("loadLibrary0", Class.class, String.class);
        load.setAccessible(true);
        call(load, Runtime.getRuntime(), control, SERVER_LIBRARY);
        displayControlLoader = name;
        return control;
    }

    /** The built-in panel's token, or null when the phone gives none. */
    IBinder builtInToken() throws Exception {
        long[] all = (long[]) call(first, null);
        if (all == null || all.length == 0) {
            return null;
        }
        return (IBinder) call(second, null, all[0]);
    }

    /** A display made in the compositor; never secure (the shell may not make secure ones). */
    IBinder create(String name) throws Exception {
        return (IBinder) call(first, null, name, false);
    }

    void destroy(IBinder display) throws Exception {
        call(second, null, display);
    }

    /** Invokes, handing on what the platform threw rather than the reflection wrapper. */
    static Object call(Method method, Object target, Object... arguments) throws Exception {
        try {
            return method.invoke(target, arguments);
        } catch (InvocationTargetException e) {
            Throwable cause = e.getCause();
            if (cause instanceof Exception) {
                throw (Exception) cause;
            }
            if (cause instanceof Error) {
                throw (Error) cause;
            }
            throw e;
        }
    }
}
