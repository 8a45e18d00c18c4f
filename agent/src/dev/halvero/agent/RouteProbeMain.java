package dev.halvero.agent;

import android.content.ClipboardManager;
import android.content.Context;
import android.os.Build;
import android.os.IBinder;
import java.io.PrintStream;
import java.lang.reflect.InvocationTargetException;

/**
 * For the first look at a phone: the release, the route each entry takes here (each is
 * tried for real and undone at once: a mirror display, an audio policy, the input
 * service, the clipboard, the panel's token without switching the panel), and every
 * hidden call the agent looks for that this phone does not have. One line each:
 *
 *     release sdk=34 release=14 device=Maker Model
 *     route control=InputManager.injectInputEvent
 *     route video=VirtualDisplayConfig
 *     route audio=AudioManager.registerAudioPolicy
 *     route text=keys+paste restore=yes
 *     route panel=DisplayControl loader=ClassLoaderFactory
 *     unresolved android.view.SurfaceControl.getPhysicalDisplayIds(): NoSuchMethodException
 *     done unresolved=N
 *
 * A route that fails reads "none" and the reason.
 */
public final class RouteProbeMain {
    static final String TOKEN = "probe";

    /** Hidden lookups of every route, as {class, method, parameter types...}. */
    static final String[][] LOOKUPS = {
        {"android.app.ActivityThread", "systemMain"},
        {"android.app.ActivityThread", "getSystemContext"},
        {"android.hardware.display.DisplayManagerGlobal", "getInstance"},
        {"android.hardware.display.DisplayManagerGlobal", "getDisplayInfo", "int"},
        {"android.hardware.display.VirtualDisplayConfig$Builder", "setDisplayIdToMirror", "int"},
        {"android.hardware.input.InputManager", "injectInputEvent", "android.view.InputEvent", "int"},
        {"android.hardware.input.InputManagerGlobal", "injectInputEvent", "android.view.InputEvent", "int"},
        {"android.media.AudioManager", "registerAudioPolicy", "android.media.audiopolicy.AudioPolicy"},
        {"android.media.AudioManager", "unregisterAudioPolicy", "android.media.audiopolicy.AudioPolicy"},
        {"android.media.audiopolicy.AudioPolicy", "createAudioRecordSink", "android.media.audiopolicy.AudioMix"},
        {"android.view.SurfaceControl", "getPhysicalDisplayIds"},
        {"android.view.SurfaceControl", "getPhysicalDisplayToken", "long"},
        {"android.view.SurfaceControl", "createDisplay", "java.lang.String", "boolean"},
        {"android.view.SurfaceControl", "destroyDisplay", "android.os.IBinder"},
        {"android.view.SurfaceControl", "setDisplayPowerMode", "android.os.IBinder", "int"},
        {"android.view.SurfaceControl$Transaction", "setDisplaySurface", "android.os.IBinder", "android.view.Surface"},
        {"android.view.SurfaceControl$Transaction", "setDisplayLayerStack", "android.os.IBinder", "int"},
        {"com.android.internal.os.ClassLoaderFactory", "createClassLoader", "java.lang.String", "java.lang.String",
            "java.lang.String", "java.lang.ClassLoader", "int", "boolean", "java.lang.String"},
    };

    private RouteProbeMain() {}

    public static void main(String[] args) {
        PrintStream out = System.out;
        out.println("release sdk=" + Build.VERSION.SDK_INT + " release=" + Build.VERSION.RELEASE + " device="
                + Build.MANUFACTURER + " " + Build.MODEL);
        out.flush();
        AgentPlatform.prepareMainLooper();
        Context context = null;
        try {
            context = AgentPlatform.shellContext();
        } catch (Throwable t) {
            out.println("route context=none " + reason(t));
        }
        if (context != null) {
            out.println("route control=" + control(context));
            out.println("route video=" + video(context));
            out.println("route text=" + text(context));
        }
        out.println("route audio=" + audio());
        out.println("route panel=" + panel());
        int unresolved = 0;
        for (String[] lookup : LOOKUPS) {
            String failure = resolve(lookup);
            if (failure != null) {
                out.println("unresolved " + failure);
                unresolved++;
            }
        }
        String control = displayControlLookups();
        if (control != null) {
            out.println(control);
        }
        out.println("done unresolved=" + unresolved);
        out.flush();
        System.exit(0);
    }

    private static String control(Context context) {
        try {
            return ControlStreamMain.findInjector(TOKEN, context).route + ".injectInputEvent";
        } catch (Throwable t) {
            return "none " + reason(t);
        }
    }

    private static String video(Context context) {
        VideoStreamMain.Pipeline pipeline = null;
        try {
            pipeline = VideoStreamMain.createPipeline(1080, 2340, 8000000);
            pipeline.display = VideoStreamMain.openMirror(TOKEN, context, pipeline.surface, 1080, 2340);
            return VideoStreamMain.mirrorRouteLogged;
        } catch (Throwable t) {
            return "none " + reason(t);
        } finally {
            if (pipeline != null) {
                pipeline.release();
            }
        }
    }

    private static String audio() {
        try {
            AudioStreamMain.CaptureSession session = AudioStreamMain.createDuplicatingCapture(TOKEN);
            AudioStreamMain.close(TOKEN, session);
            return "AudioManager.registerAudioPolicy";
        } catch (Throwable t) {
            return "none " + reason(t);
        }
    }

    /** Typed keys always; the clipboard for the rest, put back only where the shell may read it. */
    private static String text(Context context) {
        ClipboardManager clipboard;
        try {
            clipboard = (ClipboardManager) context.getSystemService(Context.CLIPBOARD_SERVICE);
        } catch (Throwable t) {
            return "keys paste=none " + reason(t);
        }
        if (clipboard == null) {
            return "keys paste=none no clipboard service";
        }
        try {
            clipboard.getPrimaryClip();
            return "keys+paste restore=yes";
        } catch (Throwable t) {
            return "keys+paste restore=no " + reason(t);
        }
    }

    private static String panel() {
        try {
            CompositorDisplays tokens = CompositorDisplays.tokens();
            IBinder token = tokens.builtInToken();
            return tokens.route + (token == null ? " token=none" : "");
        } catch (Throwable t) {
            return "none " + reason(t);
        }
    }

    /** The DisplayControl calls, from services.jar through the loader the agent would use. */
    private static String displayControlLookups() {
        Class<?> control;
        try {
            control = CompositorDisplays.displayControl();
        } catch (Throwable t) {
            return Build.VERSION.SDK_INT >= 34 ? "unresolved " + CompositorDisplays.DISPLAY_CONTROL + ": " + reason(t)
                    : null;
        }
        StringBuilder missing = new StringBuilder();
        String[][] wanted = {{"getPhysicalDisplayIds"}, {"getPhysicalDisplayToken", "long"}};
        for (String[] w : wanted) {
            String[] lookup = new String[w.length + 1];
            lookup[0] = control.getName();
            System.arraycopy(w, 0, lookup, 1, w.length);
            String failure = resolve(control, lookup);
            if (failure != null) {
                missing.append(missing.length() == 0 ? "" : "\n").append("unresolved ").append(failure);
            }
        }
        return missing.length() == 0 ? null : missing.toString();
    }

    /** Null when the method is there, else what is missing and why. */
    static String resolve(String[] lookup) {
        try {
            return resolve(Class.forName(lookup[0]), lookup);
        } catch (Throwable t) {
            return signature(lookup) + ": " + reason(t);
        }
    }

    private static String resolve(Class<?> owner, String[] lookup) {
        try {
            Class<?>[] types = new Class<?>[lookup.length - 2];
            for (int i = 2; i < lookup.length; i++) {
                types[i - 2] = type(lookup[i]);
            }
            owner.getMethod(lookup[1], types);
            return null;
        } catch (Throwable t) {
            return signature(lookup) + ": " + reason(t);
        }
    }

    private static Class<?> type(String name) throws ClassNotFoundException {
        if (name.equals("int")) {
            return int.class;
        }
        if (name.equals("long")) {
            return long.class;
        }
        if (name.equals("boolean")) {
            return boolean.class;
        }
        return Class.forName(name);
    }

    private static String signature(String[] lookup) {
        StringBuilder b = new StringBuilder(lookup[0]).append('.').append(lookup[1]).append('(');
        for (int i = 2; i < lookup.length; i++) {
            b.append(i > 2 ? ", " : "").append(lookup[i]);
        }
        return b.append(')').toString();
    }

    private static String reason(Throwable t) {
        Throwable cause = t instanceof InvocationTargetException && t.getCause() != null ? t.getCause() : t;
        String text = cause.getClass().getSimpleName() + (cause.getMessage() == null ? "" : ": " + cause.getMessage());
        return text.replace('\n', ' ');
    }
}
