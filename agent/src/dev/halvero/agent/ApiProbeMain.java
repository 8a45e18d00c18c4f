package dev.halvero.agent;

import dalvik.system.PathClassLoader;
import java.io.PrintStream;
import java.lang.reflect.Constructor;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.Arrays;
import java.util.List;

/**
 * Reports which hidden display classes and methods this phone has. The system server's
 * DisplayControl is looked for in services.jar when the framework lacks it.
 */
public final class ApiProbeMain {
    static final String[][] PROBES = {
        {"android.view.SurfaceControl", "createDisplay", "destroyDisplay", "getPhysicalDisplayIds",
            "getPhysicalDisplayToken", "getInternalDisplayToken"},
        {"android.view.SurfaceControl$Transaction", "setDisplaySurface", "setDisplayProjection",
            "setDisplayLayerStack", "apply"},
        {"com.android.server.display.DisplayControl", "createVirtualDisplay", "destroyVirtualDisplay",
            "getPhysicalDisplayIds", "getPhysicalDisplayToken"},
        {"android.window.ScreenCapture", "captureDisplay", "captureLayers"},
        {"android.hardware.display.DisplayManagerGlobal", "getInstance", "createVirtualDisplay",
            "setVirtualDisplaySurface", "releaseVirtualDisplay"},
        {"android.hardware.display.VirtualDisplayConfig$Builder", "setFlags", "setSurface", "setDisplayIdToMirror",
            "build"},
        {"android.app.ActivityThread", "systemMain", "getSystemContext", "currentActivityThread"},
    };

    private ApiProbeMain() {}

    public static void main(String[] args) {
        PrintStream out = System.out;
        for (String[] probe : PROBES) {
            report(out, probe[0], Arrays.asList(probe).subList(1, probe.length));
        }
        out.flush();
    }

    static void report(PrintStream out, String name, List<String> methods) {
        out.println("CLASS " + name);
        Class<?> type;
        try {
            type = load(name);
        } catch (Throwable t) {
            out.println("  loaded=false " + t.getClass().getName() + ": " + t.getMessage());
            return;
        }
        out.println("  loaded=true");
        for (Constructor<?> c : type.getDeclaredConstructors()) {
            out.println("  ctor " + Modifier.toString(c.getModifiers()) + " " + types(c.getParameterTypes()));
        }
        for (Method m : type.getDeclaredMethods()) {
            if (methods.contains(m.getName())) {
                out.println("  method " + Modifier.toString(m.getModifiers()) + " " + m.getName()
                        + types(m.getParameterTypes()) + " -> " + m.getReturnType().getName());
            }
        }
    }

    /** The class from the framework, or, for the system server's DisplayControl, from services.jar. */
    private static Class<?> load(String name) throws ClassNotFoundException {
        try {
            return Class.forName(name);
        } catch (ClassNotFoundException e) {
            if (!name.equals(CompositorDisplays.DISPLAY_CONTROL)) {
                throw e;
            }
            return new PathClassLoader(CompositorDisplays.SERVICES_JAR, ClassLoader.getSystemClassLoader())
                    .loadClass(name);
        }
    }

    private static String types(Class<?>[] parameters) {
        StringBuilder b = new StringBuilder("(");
        for (int i = 0; i < parameters.length; i++) {
            if (i > 0) {
                b.append(',');
            }
            b.append(parameters[i].getName());
        }
        return b.append(')').toString();
    }
}
