package dev.halvero.agent;

import android.content.Context;
import android.media.AudioManager;
import android.net.LocalServerSocket;
import android.net.LocalSocket;
import android.os.IBinder;
import android.os.PowerManager;
import android.os.Process;
import android.os.SystemClock;
import android.util.Log;
import android.view.InputEvent;
import android.view.KeyCharacterMap;
import android.view.KeyEvent;
import android.view.MotionEvent;
import java.io.DataInputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.ProtocolException;
import java.nio.ByteBuffer;
import java.nio.charset.Charset;

/** Turns control records into injected input and drives panel power, one connection at a time. */
public final class ControlStreamMain {
    static final String TAG = "OrvaneControl";
    static final String SOCKET_PREFIX = "orvane_control_";
    static final int CONTROL_MAGIC = 0x4F524331;
    static final int CONTROL_VERSION = 1;
    static final int RECORD_SIZE = 24;
    static final int KIND_POINTER = 1;
    static final int KIND_KEY = 2;
    static final int KIND_TEXT = 3;
    static final int KIND_PANEL = 4;
    static final int KIND_PING = 5;
    static final int KIND_PINCH = 6;
    static final int KIND_SCROLL = 7;
    static final int KIND_CLIPBOARD = 8;
    /** Actions of a clipboard record: keep the text, keep and paste it, start watching the clip. */
    static final int CLIPBOARD_SET = 0;
    static final int CLIPBOARD_PASTE = 1;
    static final int CLIPBOARD_WATCH = 2;
    static final int MAX_CLIPBOARD_BYTES = 262144;
    /** How often the watcher looks at the phone's clip: a copy reaches the PC well within a second. */
    static final long CLIPBOARD_POLL_MS = 250;
    static final int PANEL_ON = 0;
    static final int PANEL_TOGGLE = 2;
    static final int PINCH_BEGIN = 0;
    static final int PINCH_MOVE = 1;
    static final int PINCH_END = 2;
    static final int PINCH_CANCEL = 3;
    static final int INJECT_ASYNC = 0;
    static final int POINTER_SCALE = 10000;
    static final int SCROLL_FIXED_POINT = 1000;
    static final int MAX_TEXT_BYTES = 4096;
    static final int STATUS_MAGIC = 0x4F525331;
    static final int STATUS_VERSION = 1;
    static final int STATUS_KIND_PANEL = 1;
    static final int STATUS_KIND_CLIPBOARD = 2;
    /** Values of a panel status record: on, off, and "this phone cannot turn its panel off". */
    static final int STATUS_PANEL_ON = 0;
    static final int STATUS_PANEL_OFF = 1;
    static final int STATUS_PANEL_REFUSED = 2;
    static final int STATUS_RECORD_SIZE = 8;

    static final int ACTION_DOWN = 0;
    static final int ACTION_UP = 1;
    static final int ACTION_MOVE = 2;
    static final int ACTION_CANCEL = 3;
    static final int ACTION_POINTER_1_DOWN = 0x105;
    static final int ACTION_POINTER_1_UP = 0x106;
    static final int ACTION_SCROLL = 8;
    static final int AXIS_VSCROLL = 9;
    static final int TOOL_FINGER = 1;
    static final int TOOL_MOUSE = 3;
    static final int SOURCE_TOUCHSCREEN = 0x1002;
    static final int SOURCE_MOUSE = 0x2002;
    static final int SOURCE_KEYBOARD = 0x101;
    static final int FLAG_SOFT_KEYBOARD = 0x2;
    static final int VIRTUAL_KEYBOARD = -1;
    static final int THREAD_PRIORITY_FOREGROUND = -4;
    /** With no engine connected for this long, the agent ends; the engine starts a new one when it needs it. */
    static final long IDLE_EXIT_MS = 5 * 60 * 1000L;

    private ControlStreamMain() {}

    /** Reached when the engine closes the stream, which keeps the agent serving. */
    static final class EndOfStream extends IOException {
        private static final long serialVersionUID = 1L;

        EndOfStream(Throwable cause) {
            super("end of stream", cause);
        }
    }

    /** Arguments: the token; tests may add {@link #TEST_IDLE_EXIT_SWITCH}, which the engine never passes. */
    public static void main(String[] args) {
        String token = AgentPlatform.tokenOrUnknown(args);
        try {
            long idleExitMs = idleExitMs(args);
            Process.setThreadPriority(THREAD_PRIORITY_FOREGROUND);
            AgentPlatform.prepareMainLooper();
            Context context = AgentPlatform.shellContext();
            PanelPower.init(context, token);
            ClipboardText.init(context);
            Injector injector = findInjector(token, context);
            String name = SOCKET_PREFIX + token;
            LocalServerSocket server = new LocalServerSocket(name);
            AgentPlatform.signalReady();
            Log.i(TAG, token + " ready socket=" + name);
            serveForever(token, server, injector, IdleExit.start(token, idleExitMs));
        } catch (Throwable t) {
            Log.e(TAG, token + " fatal " + t, t);
            t.printStackTrace();
        }
    }

    /** The one test-only switch: a shorter idle time, in milliseconds, so a test can see the agent end. */
    static final String TEST_IDLE_EXIT_SWITCH = "--test-idle-exit-ms=";

    static long idleExitMs(String[] args) {
        if (args.length < 2) {
            return IDLE_EXIT_MS;
        }
        if (args.length > 2 || !args[1].startsWith(TEST_IDLE_EXIT_SWITCH)) {
            throw new IllegalArgumentException("unexpected arguments after the token");
        }
        long value = Long.parseLong(args[1].substring(TEST_IDLE_EXIT_SWITCH.length()));
        if (value < 1) {
            throw new IllegalArgumentException("numeric argument out of range");
        }
        return value;
    }

    /**
     * The input service's injection call: InputManager's own, or, on a release that has
     * dropped it, the process-wide InputManagerGlobal's.
     */
    static Injector findInjector(String token, Context context) throws Exception {
        Object manager = context.getSystemService("input");
        if (manager == null) {
            throw new IllegalStateException("InputManager is unavailable");
        }
        Method inject;
        String route;
        try {
            inject = manager.getClass().getMethod("injectInputEvent", InputEvent.class, int.class);
            route = "InputManager";
        } catch (NoSuchMethodException e) {
            Class<?> global = Class.forName("android.hardware.input.InputManagerGlobal");
            manager = global.getMethod("getInstance").invoke(null);
            inject = global.getMethod("injectInputEvent", InputEvent.class, int.class);
            route = "InputManagerGlobal";
        }
        inject.setAccessible(true);
        Log.i(TAG, token + " route input=" + route + ".injectInputEvent");
        return new Injector(manager, inject, route);
    }

    /** Ends the process once no engine has been connected for the idle time. */
    static final class IdleExit implements Runnable {
        private final String token;
        private final long idleNanos;
        private final long idleMs;
        private boolean connected;
        private long idleSince = System.nanoTime();

        private IdleExit(String token, long idleMs) {
            this.token = token;
            this.idleMs = idleMs;
            this.idleNanos = idleMs * 1000000L;
        }

        static IdleExit start(String token, long idleMs) {
            IdleExit watch = new IdleExit(token, idleMs);
            Thread thread = new Thread(watch, "orvane-control-idle");
            thread.setDaemon(true);
            thread.start();
            return watch;
        }

        synchronized void connected() {
            connected = true;
        }

        synchronized void disconnected() {
            connected = false;
            idleSince = System.nanoTime();
        }

        private synchronized boolean expired() {
            return !connected && System.nanoTime() - idleSince >= idleNanos;
        }

        @Override
        public void run() {
            long poll = Math.max(10L, Math.min(1000L, idleMs / 4));
            try {
                while (!expired()) {
                    Thread.sleep(poll);
                }
            } catch (InterruptedException e) {
                return;
            }
            Log.i(TAG, token + " idle_exit no connection for " + idleMs + " ms");
            System.exit(0);
        }
    }

    static void serveForever(String token, LocalServerSocket server, Injector injector, IdleExit idle)
            throws Exception {
        while (true) {
            LocalSocket socket = server.accept();
            idle.connected();
            Log.i(TAG, token + " client_connected");
            StatusWriter status = new StatusWriter(token, socket.getOutputStream());
            PanelPower.setListener(status);
            try {
                new Connection(token, injector, status).serve(socket.getInputStream());
            } catch (EndOfStream e) {
                Log.i(TAG, token + " client_disconnected");
                PanelPower.setListener(null);
                AgentPlatform.closeQuietly(socket);
                idle.disconnected();
                continue;
            } catch (Exception e) {
                PanelPower.setListener(null);
                AgentPlatform.closeQuietly(socket);
                server.close();
                throw e;
            }
        }
    }

    /** Calls the input manager's hidden injection method. */
    static final class Injector {
        private final Object manager;
        private final Method inject;
        /** "InputManager" or "InputManagerGlobal". */
        final String route;

        Injector(Object manager, Method inject, String route) {
            this.manager = manager;
            this.inject = inject;
            this.route = route;
        }

        void inject(InputEvent event) throws Exception {
            try {
                inject.invoke(manager, event, INJECT_ASYNC);
            } catch (InvocationTargetException e) {
                Throwable cause = e.getCause();
                throw cause instanceof Exception ? (Exception) cause : e;
            }
        }
    }

    /** One connection's records and gesture state. */
    static final class Connection {
        private final String token;
        private final Injector injector;
        private long touchDownTime;
        private float touchX;
        private float touchY;
        private boolean pinchActive;
        private long pinchDownTime;
        private final float[] pinch = new float[4];
        private long periodRecords;
        private long totalRecords;
        private long maxInjectUs;
        private long periodStart = System.nanoTime();
        private final StatusWriter status;
        private Thread clipboardWatch;

        /** A connection that sends no status records (the clipboard is not watched). */
        Connection(String token, Injector injector) {
            this(token, injector, null);
        }

        Connection(String token, Injector injector, StatusWriter status) {
            this.token = token;
            this.injector = injector;
            this.status = status;
        }

        void serve(InputStream stream) throws Exception {
            DataInputStream in = new DataInputStream(stream);
            byte[] header = new byte[RECORD_SIZE];
            try {
                while (true) {
                    readFully(in, header, RECORD_SIZE);
                    handle(in, ByteBuffer.wrap(header));
                }
            } finally {
                cleanUp();
            }
        }

        private static void readFully(DataInputStream in, byte[] into, int length) throws IOException {
            try {
                in.readFully(into, 0, length);
            } catch (EOFException e) {
                throw new EndOfStream(e);
            }
        }

        void handle(DataInputStream in, ByteBuffer record) throws Exception {
            int magic = record.getInt();
            int version = record.get() & 0xff;
            if (magic != CONTROL_MAGIC || version != CONTROL_VERSION) {
                throw new ProtocolException("invalid control record");
            }
            int kind = record.get() & 0xff;
            int action = record.get() & 0xff;
            record.get();
            int a1 = record.getInt();
            int a2 = record.getInt();
            int a3 = record.getInt();
            PanelPower.noteHostContact();
            long now = SystemClock.uptimeMillis();
            long started = System.nanoTime();
            switch (kind) {
                case KIND_POINTER:
                    pointer(action, a1, a2, now);
                    break;
                case KIND_PINCH:
                    pinch(action, a1, a2, a3, now);
                    break;
                case KIND_SCROLL:
                    scroll(a1, a2, a3, now);
                    break;
                case KIND_KEY:
                    key(a1, a2, now);
                    break;
                case KIND_TEXT:
                    text(in, a1, now);
                    break;
                case KIND_PANEL:
                    panel(action);
                    break;
                case KIND_PING:
                    return;
                case KIND_CLIPBOARD:
                    clipboard(in, action, a1, now);
                    break;
                default:
                    throw new ProtocolException("unknown control kind");
            }
            count(kind, action, a1, a2, (System.nanoTime() - started) / 1000L);
        }

        private void count(int kind, int action, int a1, int a2, long injectUs) {
            periodRecords++;
            totalRecords++;
            if (injectUs > maxInjectUs) {
                maxInjectUs = injectUs;
            }
            if (totalRecords <= 3) {
                Log.i(TAG, token + " input record=" + totalRecords + " kind=" + kind + " action=" + action
                        + " argument1=" + a1 + " argument2=" + a2);
            }
            if (System.nanoTime() - periodStart >= 1000000000L) {
                Log.i(TAG, token + " tick records=" + periodRecords + " total_records=" + totalRecords
                        + " max_inject_us=" + maxInjectUs);
                periodStart = System.nanoTime();
                periodRecords = 0;
                maxInjectUs = 0;
            }
        }

        private void pointer(int action, int a1, int a2, long now) throws Exception {
            if (pinchActive) {
                return;
            }
            float x = mapX(a1);
            float y = mapY(a2);
            if (action != ACTION_DOWN && touchDownTime == 0) {
                touchX = x;
                touchY = y;
                return;
            }
            if (action == ACTION_DOWN) {
                touchDownTime = now;
            }
            touchX = x;
            touchY = y;
            injectTouch(action, x, y, now);
            if (action == ACTION_UP || action == ACTION_CANCEL) {
                touchDownTime = 0;
            }
        }

        private void injectTouch(int action, float x, float y, long now) throws Exception {
            float pressure = action == ACTION_UP || action == ACTION_CANCEL ? 0f : 1f;
            MotionEvent event = MotionEvent.obtain(touchDownTime, now, action, x, y, pressure, 1f, 0, 1f, 1f, 0, 0);
            event.setSource(SOURCE_TOUCHSCREEN);
            try {
                injector.inject(event);
            } finally {
                event.recycle();
            }
        }

        private void pinch(int action, int a1, int a2, int a3, long now) throws Exception {
            float x0 = mapX(a1);
            float y0 = mapY(a2);
            float x1 = mapX((a3 >>> 16) & 0xFFFF);
            float y1 = mapY(a3 & 0xFFFF);
            if (action == PINCH_BEGIN) {
                if (touchDownTime != 0 || pinchActive) {
                    return;
                }
                pinchDownTime = now;
                setPinch(x0, y0, x1, y1);
                injectPinch(ACTION_DOWN, 1, now);
                injectPinch(ACTION_POINTER_1_DOWN, 2, now);
                pinchActive = true;
                return;
            }
            if (!pinchActive) {
                return;
            }
            if (action == PINCH_MOVE) {
                setPinch(x0, y0, x1, y1);
                injectPinch(ACTION_MOVE, 2, now);
            } else if (action == PINCH_END) {
                setPinch(x0, y0, x1, y1);
                pinchActive = false;
                injectPinch(ACTION_POINTER_1_UP, 2, now);
                injectPinch(ACTION_UP, 1, now);
            } else if (action == PINCH_CANCEL) {
                pinchActive = false;
                injectPinch(ACTION_CANCEL, 2, now);
            }
        }

        private void setPinch(float x0, float y0, float x1, float y1) {
            pinch[0] = x0;
            pinch[1] = y0;
            pinch[2] = x1;
            pinch[3] = y1;
        }

        private void injectPinch(int action, int pointers, long now) throws Exception {
            MotionEvent.PointerProperties[] props = new MotionEvent.PointerProperties[pointers];
            MotionEvent.PointerCoords[] coords = new MotionEvent.PointerCoords[pointers];
            for (int i = 0; i < pointers; i++) {
                props[i] = new MotionEvent.PointerProperties();
                props[i].id = i;
                props[i].toolType = TOOL_FINGER;
                coords[i] = new MotionEvent.PointerCoords();
                coords[i].x = pinch[2 * i];
                coords[i].y = pinch[2 * i + 1];
                coords[i].pressure = 1f;
                coords[i].size = 1f;
            }
            MotionEvent event = MotionEvent.obtain(pinchDownTime, now, action, pointers, props, coords, 0, 0, 1f, 1f, 0,
                    0, SOURCE_TOUCHSCREEN, 0);
            try {
                injector.inject(event);
            } finally {
                event.recycle();
            }
        }

        private void scroll(int a1, int a2, int a3, long now) throws Exception {
            MotionEvent.PointerProperties props = new MotionEvent.PointerProperties();
            props.id = 0;
            props.toolType = TOOL_MOUSE;
            MotionEvent.PointerCoords coords = new MotionEvent.PointerCoords();
            coords.x = mapX(a1);
            coords.y = mapY(a2);
            coords.setAxisValue(AXIS_VSCROLL, a3 / (float) SCROLL_FIXED_POINT);
            MotionEvent event = MotionEvent.obtain(now, now, ACTION_SCROLL, 1,
                    new MotionEvent.PointerProperties[] {props}, new MotionEvent.PointerCoords[] {coords}, 0, 0, 1f, 1f, 0,
                    0, SOURCE_MOUSE, 0);
            try {
                injector.inject(event);
            } finally {
                event.recycle();
            }
        }

        private void key(int code, int meta, long now) throws Exception {
            injector.inject(new KeyEvent(now, now, KeyEvent.ACTION_DOWN, code, 0, meta, VIRTUAL_KEYBOARD, 0, 0,
                    SOURCE_KEYBOARD));
            injector.inject(new KeyEvent(now, now, KeyEvent.ACTION_UP, code, 0, meta, VIRTUAL_KEYBOARD, 0, 0,
                    SOURCE_KEYBOARD));
        }

        private void text(DataInputStream in, int length, long now) throws Exception {
            if (length < 0 || length > MAX_TEXT_BYTES) {
                throw new ProtocolException("text payload out of range");
            }
            byte[] bytes = new byte[length];
            readFully(in, bytes, length);
            String text = new String(bytes, Charset.forName("UTF-8"));
            if (text.isEmpty()) {
                return;
            }
            KeyCharacterMap map = KeyCharacterMap.load(VIRTUAL_KEYBOARD);
            KeyEvent[] events = map.getEvents(text.toCharArray());
            if (events != null) {
                injectTyped(events);
                return;
            }
            // Some character has no key: the whole text goes in one paste, so that it
            // arrives in order (a later paste could replace the clip before the app read it).
            try {
                ClipboardText.put(text);
            } catch (Exception e) {
                // No clipboard to use: type what has keys, as before, rather than end the agent.
                Log.w(TAG, token + " text_not_pasted " + e);
                typeWhatHasKeys(map, text);
                return;
            }
            key(ClipboardText.KEYCODE_PASTE, 0, now);
            ClipboardText.restoreLater();
            Log.i(TAG, token + " text_pasted chars=" + text.codePointCount(0, text.length()));
        }

        /** The PC's clip: kept on the phone's clipboard (and pasted), or a request to watch the phone's. */
        private void clipboard(DataInputStream in, int action, int length, long now) throws Exception {
            if (action == CLIPBOARD_WATCH) {
                startClipboardWatch();
                return;
            }
            if (length < 1 || length > MAX_CLIPBOARD_BYTES) {
                throw new ProtocolException("clipboard payload out of range");
            }
            byte[] bytes = new byte[length];
            readFully(in, bytes, length);
            String text = new String(bytes, Charset.forName("UTF-8"));
            try {
                ClipboardText.putToKeep(text);
            } catch (Exception e) {
                Log.w(TAG, token + " clipboard_not_set " + e.getClass().getSimpleName());
                return;
            }
            if ((action & CLIPBOARD_PASTE) != 0) {
                key(ClipboardText.KEYCODE_PASTE, 0, now);
            }
            Log.i(TAG, token + " clipboard_set chars=" + text.codePointCount(0, text.length())
                    + " pasted=" + ((action & CLIPBOARD_PASTE) != 0));
        }

        /** Sends the phone's clip to the engine each time the user copies something new. */
        private void startClipboardWatch() {
            if (clipboardWatch != null || status == null) {
                return;
            }
            ClipboardText.startWatching();
            clipboardWatch = new Thread(new Runnable() {
                @Override
                public void run() {
                    while (!Thread.currentThread().isInterrupted()) {
                        String text = ClipboardText.takeChange();
                        if (text != null && !status.sendClipboard(text)) {
                            return;
                        }
                        try {
                            Thread.sleep(CLIPBOARD_POLL_MS);
                        } catch (InterruptedException e) {
                            return;
                        }
                    }
                }
            }, "orvane-clipboard-watch");
            clipboardWatch.setDaemon(true);
            clipboardWatch.start();
            Log.i(TAG, token + " clipboard_watch started");
        }

        private void typeWhatHasKeys(KeyCharacterMap map, String text) throws Exception {
            int unmappable = 0;
            for (int i = 0; i < text.length(); ) {
                char[] chars = Character.toChars(text.codePointAt(i));
                i += chars.length;
                KeyEvent[] one = map.getEvents(chars);
                if (one == null) {
                    unmappable++;
                } else {
                    injectTyped(one);
                }
            }
            Log.i(TAG, token + " text_unmappable_chars=" + unmappable);
        }

        private void injectTyped(KeyEvent[] events) throws Exception {
            for (KeyEvent event : events) {
                KeyEvent typed = KeyEvent.changeFlags(event, event.getFlags() | FLAG_SOFT_KEYBOARD);
                typed.setSource(SOURCE_KEYBOARD);
                injector.inject(typed);
            }
        }

        private void panel(int action) {
            boolean done;
            if (action == PANEL_TOGGLE) {
                done = PanelPower.toggle();
            } else if (action == PANEL_ON) {
                done = PanelPower.disengage("host asked");
            } else {
                done = PanelPower.engage();
            }
            Log.i(TAG, token + " panel action=" + action + " off=" + PanelPower.engaged + " done=" + done);
        }

        /** Gives the screen back and lifts any finger still down. */
        private void cleanUp() {
            PanelPower.restoreIfEngaged("control socket closed");
            if (clipboardWatch != null) {
                clipboardWatch.interrupt();
                clipboardWatch = null;
                ClipboardText.stopWatching();
            }
            ClipboardText.restoreNow();
            long now = SystemClock.uptimeMillis();
            if (touchDownTime != 0) {
                try {
                    injectTouch(ACTION_CANCEL, touchX, touchY, now);
                    Log.i(TAG, token + " injected_cancel_on_disconnect");
                } catch (Throwable t) {
                    Log.w(TAG, token + " cancel_failed " + t);
                }
                touchDownTime = 0;
            }
            if (pinchActive) {
                pinchActive = false;
                try {
                    injectPinch(ACTION_CANCEL, 2, now);
                    Log.i(TAG, token + " injected_pinch_cancel_on_disconnect");
                } catch (Throwable t) {
                    Log.w(TAG, token + " pinch_cancel_failed " + t);
                }
            }
        }
    }

    static float mapX(int value) {
        int[] size = AgentPlatform.lastDisplaySize();
        return size == null ? value : scale(value, size[0]);
    }

    static float mapY(int value) {
        int[] size = AgentPlatform.lastDisplaySize();
        return size == null ? value : scale(value, size[1]);
    }

    /** Ten-thousandths to pixels, rounded half up in single precision. */
    static float scale(int value, int extent) {
        return Math.round(value / (float) POINTER_SCALE * (extent - 1));
    }

    /** Writes status records to the engine when the panel state changes. */
    static final class StatusWriter implements PanelPower.Listener {
        private final String token;
        private final OutputStream out;

        StatusWriter(String token, OutputStream out) {
            this.token = token;
            this.out = out;
        }

        @Override
        public void panelChanged(boolean off) {
            send(off ? STATUS_PANEL_OFF : STATUS_PANEL_ON, "off=" + off);
        }

        @Override
        public void panelRefused() {
            send(STATUS_PANEL_REFUSED, "refused");
        }

        /**
         * The phone's new clip: a status record, its length and the UTF-8 text. A clip
         * too long to carry is left out. Only its size is logged. False when the engine is gone.
         */
        synchronized boolean sendClipboard(String text) {
            byte[] bytes = text.getBytes(Charset.forName("UTF-8"));
            if (bytes.length > MAX_CLIPBOARD_BYTES) {
                Log.i(TAG, token + " clipboard_too_long bytes=" + bytes.length);
                return true;
            }
            try {
                ByteBuffer record = ByteBuffer.allocate(STATUS_RECORD_SIZE + 4 + bytes.length);
                record.putInt(STATUS_MAGIC);
                record.put((byte) STATUS_VERSION);
                record.put((byte) STATUS_KIND_CLIPBOARD);
                record.put((byte) 0);
                record.put((byte) 0);
                record.putInt(bytes.length);
                record.put(bytes);
                out.write(record.array());
                out.flush();
                Log.i(TAG, token + " status clipboard bytes=" + bytes.length);
                return true;
            } catch (IOException e) {
                Log.w(TAG, token + " status not sent " + e);
                return false;
            }
        }

        private synchronized void send(int value, String what) {
            try {
                ByteBuffer record = ByteBuffer.allocate(STATUS_RECORD_SIZE);
                record.putInt(STATUS_MAGIC);
                record.put((byte) STATUS_VERSION);
                record.put((byte) STATUS_KIND_PANEL);
                record.put((byte) value);
                record.put((byte) 0);
                out.write(record.array());
                out.flush();
                Log.i(TAG, token + " status panel " + what);
            } catch (IOException e) {
                Log.w(TAG, token + " status not sent " + e);
            }
        }
    }

    /**
     * The phone's own screen panel, switched off while mirroring. It is given back to
     * Android when the engine goes quiet, when Android changes the display's state, and
     * when the connection ends.
     */
    static final class PanelPower {
        static final String TAG = "OrvanePanel";
        static final long HOST_SILENCE_MS = 3000;
        static final long WATCH_POLL_MS = 400;
        static final int STATE_OFF = 1;
        static final int STATE_ON = 2;
        static final int STATE_DOZE = 3;
        static final int STATE_DOZE_SUSPEND = 4;
        static final int POWER_MODE_OFF = 0;
        static final int POWER_MODE_DOZE = 1;
        static final int POWER_MODE_NORMAL = 2;
        static final int POWER_MODE_DOZE_SUSPEND = 3;
        static final int STREAM_MUSIC = 3;
        static final int ADJUST_MUTE = -100;
        static final int ADJUST_UNMUTE = 100;
        static final int PARTIAL_WAKE_LOCK = 1;

        interface Listener {
            void panelChanged(boolean off);

            /** The panel cannot be switched off on this phone: no release route reaches its token. */
            void panelRefused();
        }

        /** Outcomes of applying a power mode. */
        static final int APPLIED = 0;
        static final int FAILED = 1;
        static final int NO_ROUTE = 2;
        static final String REFUSED = "this phone cannot turn its panel off while mirroring";

        static volatile boolean engaged;
        static volatile long lastHostContactMs;
        static volatile Listener listener;
        static PowerManager.WakeLock wakeLock;
        static AudioManager audioManager;
        /** The token of the agent's log lines. */
        static String logToken = "unknown";
        /** Whether the display route was looked up (on the first power change) and logged. */
        private static boolean routeLogged;
        /** Counts engagements so a watcher of an earlier one stops. */
        private static int generation;

        private PanelPower() {}

        static synchronized void init(Context context, String agentToken) {
            logToken = agentToken;
            try {
                audioManager = (AudioManager) context.getSystemService("audio");
            } catch (Throwable t) {
                Log.w(TAG, "audio manager unavailable " + t);
            }
            try {
                PowerManager power = (PowerManager) context.getSystemService("power");
                wakeLock = power.newWakeLock(PARTIAL_WAKE_LOCK, "orvane:panel-off");
                wakeLock.setReferenceCounted(false);
            } catch (Throwable t) {
                Log.w(TAG, "wake lock unavailable " + t);
            }
        }

        static void setListener(Listener value) {
            listener = value;
        }

        static void noteHostContact() {
            lastHostContactMs = SystemClock.elapsedRealtime();
        }

        static synchronized boolean engage() {
            if (engaged) {
                return true;
            }
            int result = applyPowerMode(POWER_MODE_OFF);
            if (result == NO_ROUTE) {
                Log.w(TAG, "panel off refused: " + REFUSED);
                Listener current = listener;
                if (current != null) {
                    try {
                        current.panelRefused();
                    } catch (Throwable t) {
                        Log.w(TAG, "listener failed " + t);
                    }
                }
                return false;
            }
            if (result != APPLIED) {
                return false;
            }
            engaged = true;
            try {
                audioManager.adjustStreamVolume(STREAM_MUSIC, ADJUST_MUTE, 0);
            } catch (Throwable t) {
                Log.w(TAG, "mute failed " + t);
            }
            try {
                if (!wakeLock.isHeld()) {
                    wakeLock.acquire();
                }
            } catch (Throwable t) {
                Log.w(TAG, "wake lock acquire failed " + t);
            }
            noteHostContact();
            startWatcher(++generation);
            Log.i(TAG, "panel off");
            announce(true);
            return true;
        }

        static synchronized boolean disengage(String reason) {
            if (!engaged) {
                return true;
            }
            engaged = false;
            return releaseToAndroid(reason);
        }

        static synchronized boolean toggle() {
            return engaged ? disengage("host toggled") : engage();
        }

        static synchronized void restoreIfEngaged(String reason) {
            if (engaged) {
                disengage(reason);
            }
        }

        /** Hands the panel back in the power mode that matches Android's own display state. */
        private static boolean releaseToAndroid(String reason) {
            int mode = modeForState(AgentPlatform.displayState());
            boolean applied = applyPowerMode(mode) == APPLIED;
            try {
                audioManager.adjustStreamVolume(STREAM_MUSIC, ADJUST_UNMUTE, 0);
            } catch (Throwable t) {
                Log.w(TAG, "unmute failed " + t);
            }
            try {
                if (wakeLock.isHeld()) {
                    wakeLock.release();
                }
            } catch (Throwable t) {
                Log.w(TAG, "wake lock release failed " + t);
            }
            Log.i(TAG, "panel restored mode=" + mode + " applied=" + applied + " reason=" + reason);
            announce(false);
            return applied;
        }

        static int modeForState(int state) {
            switch (state) {
                case STATE_OFF:
                    return POWER_MODE_OFF;
                case STATE_DOZE:
                    return POWER_MODE_DOZE;
                case STATE_DOZE_SUSPEND:
                    return POWER_MODE_DOZE_SUSPEND;
                case STATE_ON:
                default:
                    return POWER_MODE_NORMAL;
            }
        }

        /**
         * Where this release keeps the panel's token, looked up at the first power change
         * (loading the system server's classes is left until the panel is used) and
         * logged once.
         */
        private static synchronized CompositorDisplays displays() throws Exception {
            try {
                CompositorDisplays displays = CompositorDisplays.tokens();
                if (!routeLogged) {
                    Log.i(ControlStreamMain.TAG, logToken + " route panel=" + displays.route);
                }
                return displays;
            } catch (Exception e) {
                if (!routeLogged) {
                    Log.w(ControlStreamMain.TAG, logToken + " route panel=none " + e);
                }
                throw e;
            } finally {
                routeLogged = true;
            }
        }

        /**
         * Applies the mode to the built-in panel: APPLIED, FAILED (logged), or NO_ROUTE
         * when this release leaves the agent no way to the panel's token or power call.
         */
        static int applyPowerMode(int mode) {
            CompositorDisplays displays;
            Method setMode;
            try {
                displays = displays();
                setMode = Class.forName(CompositorDisplays.SURFACE_CONTROL).getMethod("setDisplayPowerMode",
                        IBinder.class, int.class);
            } catch (Throwable t) {
                return NO_ROUTE;
            }
            try {
                IBinder token = displays.builtInToken();
                if (token == null) {
                    Log.w(TAG, "no display token");
                    return FAILED;
                }
                CompositorDisplays.call(setMode, null, token, mode);
                return APPLIED;
            } catch (Throwable t) {
                Throwable cause = t instanceof InvocationTargetException && t.getCause() != null ? t.getCause() : t;
                Log.w(TAG, "power mode " + mode + " failed " + cause);
                return FAILED;
            }
        }

        private static void announce(boolean off) {
            Listener current = listener;
            if (current == null) {
                return;
            }
            try {
                current.panelChanged(off);
            } catch (Throwable t) {
                Log.w(TAG, "listener failed " + t);
            }
        }

        private static synchronized boolean stillWatching(int watched) {
            return engaged && generation == watched;
        }

        private static void startWatcher(final int watched) {
            final int before = AgentPlatform.displayState();
            Thread watcher = new Thread(new Runnable() {
                @Override
                public void run() {
                    try {
                        while (stillWatching(watched)) {
                            Thread.sleep(WATCH_POLL_MS);
                            if (!stillWatching(watched)) {
                                return;
                            }
                            if (SystemClock.elapsedRealtime() - lastHostContactMs > HOST_SILENCE_MS) {
                                Log.i(TAG, "host went quiet");
                                restore(watched, "host went quiet");
                                return;
                            }
                            int after = AgentPlatform.displayState();
                            if (after != before) {
                                Log.i(TAG, "display state moved " + before + " -> " + after);
                                restore(watched, "android moved the display");
                                return;
                            }
                        }
                    } catch (InterruptedException e) {
                        // Ends the watch.
                    }
                }
            }, "orvane-panel-watch");
            watcher.setDaemon(true);
            watcher.start();
        }

        private static synchronized void restore(int watched, String reason) {
            if (generation == watched) {
                restoreIfEngaged(reason);
            }
        }
    }
}
