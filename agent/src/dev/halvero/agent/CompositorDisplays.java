package dev.halvero.agent;

import android.os.IBinder;
import dalvik.system.PathClassLoader;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;

/**
 * The compositor's display calls, wherever this release keeps them: on SurfaceControl
 * up to Android 13, then on the system server's DisplayControl, which only a class
 * loader over services.jar reaches and whose natives live in the "android_servers"
 * library. Panel power itself stays on SurfaceControl.
 */
final class CompositorDisplays {
    static final String SURFACE_CONTROL = "android.view.SurfaceControl";
    static final String DISPLAY_CONTROL = "com.android.server.display.DisplayControl";
    static final String SERVICES_JAR = "/system/framework/services.jar";
    static final String SERVER_LIBRARY = "android_servers";

    /** The class that answered: "SurfaceControl" or "DisplayControl". */
    final String route;
    private final Method ids;
    private final Method token;
    private final Method create;
    private final Method destroy;

    private CompositorDisplays(String route, Class<?> owner) throws NoSuchMethodException {
        this.route = route;
        ids = owner.getMethod("getPhysicalDisplayIds");
        token = owner.getMethod("getPhysicalDisplayToken", long.class);
        create = firstMethod(owner, new Class<?>[] {String.class, boolean.class}, "createDisplay",
                "createVirtualDisplay");
        destroy = firstMethod(owner, new Class<?>[] {IBinder.class}, "destroyDisplay", "destroyVirtualDisplay");
    }

    private static Method firstMethod(Class<?> owner, Class<?>[] parameters, String... names) {
        for (String name : names) {
            try {
                return owner.getMethod(name, parameters);
            } catch (NoSuchMethodException e) {
                // The next name, as a later release calls it.
            }
        }
        return null;
    }

    private static CompositorDisplays found;
    private static Exception missing;

    /**
     * The process's one answer: the server library may be loaded for one class loader
     * only, so DisplayControl is looked up once and a failure is not retried.
     */
    static synchronized CompositorDisplays get() throws Exception {
        if (found == null && missing == null) {
            try {
                found = find();
            } catch (Exception e) {
                missing = e;
            } catch (LinkageError e) {
                missing = new IllegalStateException(e.toString(), e);
            }
        }
        if (found == null) {
            throw missing;
        }
        return found;
    }

    /** SurfaceControl when it still has the physical display calls, else DisplayControl. */
    static CompositorDisplays find() throws Exception {
        try {
            return new CompositorDisplays("SurfaceControl", Class.forName(SURFACE_CONTROL));
        } catch (NoSuchMethodException e) {
            return new CompositorDisplays("DisplayControl", loadDisplayControl());
        }
    }

    /** DisplayControl from services.jar, with its natives loaded for its own class loader. */
    static Class<?> loadDisplayControl() throws Exception {
        ClassLoader loader = new PathClassLoader(SERVICES_JAR, ClassLoader.getSystemClassLoader());
        Class<?> control = loader.loadClass(DISPLAY_CONTROL);
        Method load = Runtime.class.getDeclaredMethod("loadLibrary0", Class.class, String.class);
        load.setAccessible(true);
        call(load, Runtime.getRuntime(), control, SERVER_LIBRARY);
        return control;
    }

    /** The built-in panel's token, or null when the phone gives none. */
    IBinder builtInToken() throws Exception {
        long[] all = (long[]) call(ids, null);
        if (all == null || all.length == 0) {
            return null;
        }
        return (IBinder) call(token, null, all[0]);
    }

    boolean canCreate() {
        return create != null && destroy != null;
    }

    /** A display made in the compositor; never secure (the shell may not make secure ones). */
    IBinder create(String name) throws Exception {
        if (create == null) {
            throw new NoSuchMethodException(route + ".createDisplay");
        }
        return (IBinder) call(create, null, name, false);
    }

    void destroy(IBinder display) throws Exception {
        if (destroy == null) {
            throw new NoSuchMethodException(route + ".destroyDisplay");
        }
        call(destroy, null, display);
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
