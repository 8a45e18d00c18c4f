package dev.halvero.agent;

import android.content.Context;
import android.net.LocalServerSocket;
import android.net.LocalSocket;
import android.os.Looper;
import android.util.Log;
import java.io.IOException;
import java.io.OutputStream;
import java.lang.reflect.Field;
import java.lang.reflect.Method;

/** Routines every agent shares: the shell context, the main looper, the display size. */
final class AgentPlatform {
    static final int READY_BYTE = 0x7F;
    static final String SHELL_PACKAGE = "com.android.shell";
    static final int CONTEXT_IGNORE_SECURITY = 2;
    static final int BUILT_IN_DISPLAY = 0;

    private static volatile int[] lastKnownDisplay;

    private AgentPlatform() {}

    /** The platform's system context, reached through the hidden activity thread. */
    static Context systemContext() throws Exception {
        Class<?> threadClass = Class.forName("android.app.ActivityThread");
        Object thread = threadClass.getMethod("systemMain").invoke(null);
        return (Context) threadClass.getMethod("getSystemContext").invoke(thread);
    }

    /** A context of the shell package, whose rights the agent runs with. */
    static Context shellContext() throws Exception {
        return systemContext().createPackageContext(SHELL_PACKAGE, CONTEXT_IGNORE_SECURITY);
    }

    static void prepareMainLooper() {
        if (Looper.myLooper() == null) {
            Looper.prepareMainLooper();
        }
    }

    /** Writes the readiness byte the engine waits for. */
    static void signalReady() throws IOException {
        OutputStream out = System.out;
        out.write(READY_BYTE);
        out.flush();
    }

    private static Object displayInfo() throws Exception {
        Class<?> global = Class.forName("android.hardware.display.DisplayManagerGlobal");
        Object manager = global.getMethod("getInstance").invoke(null);
        Method info = global.getMethod("getDisplayInfo", int.class);
        return info.invoke(manager, BUILT_IN_DISPLAY);
    }

    private static int intField(Object target, String name) throws Exception {
        Field field = target.getClass().getField(name);
        return field.getInt(target);
    }

    /** The built-in display's logical size {width, height}, or null when unknown. */
    static int[] currentDisplaySize() {
        try {
            Object info = displayInfo();
            if (info == null) {
                return null;
            }
            int width = intField(info, "logicalWidth");
            int height = intField(info, "logicalHeight");
            if (width <= 0 || height <= 0) {
                return null;
            }
            int[] size = new int[] {width, height};
            lastKnownDisplay = size;
            return size;
        } catch (Throwable t) {
            return null;
        }
    }

    /** The current display size, else the last one seen. */
    static int[] lastDisplaySize() {
        int[] size = currentDisplaySize();
        return size != null ? size : lastKnownDisplay;
    }

    /** The built-in display's layer stack, which a display made in the compositor shows; 0 when unknown. */
    static int layerStack() {
        try {
            Object info = displayInfo();
            return info == null ? 0 : intField(info, "layerStack");
        } catch (Throwable t) {
            return 0;
        }
    }

    /** The built-in display's power state (the platform's Display.STATE_*), 0 when unknown. */
    static int displayState() {
        try {
            Object info = displayInfo();
            return info == null ? 0 : intField(info, "state");
        } catch (Throwable t) {
            return 0;
        }
    }

    /**
     * Listens on the abstract socket, signals readiness, logs it, and serves exactly one
     * connection: the listener closes once it is accepted, so no other ever is.
     */
    static LocalSocket acceptOne(String tag, String token, String name) throws IOException {
        LocalServerSocket server = new LocalServerSocket(name);
        try {
            signalReady();
            Log.i(tag, token + " listening socket=" + name);
            return server.accept();
        } finally {
            server.close();
        }
    }

    static void closeQuietly(LocalSocket socket) {
        if (socket == null) {
            return;
        }
        try {
            socket.close();
        } catch (IOException ignored) {
            // Nothing is left to tell the other end.
        }
    }

    static String tokenOrUnknown(String[] args) {
        return args.length > 0 ? args[0] : "unknown";
    }
}
