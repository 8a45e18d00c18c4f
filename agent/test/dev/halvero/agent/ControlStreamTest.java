package dev.halvero.agent;

import static dev.halvero.agent.PhoneFixture.control;
import static dev.halvero.agent.PhoneFixture.controlRecord;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.CsvSource;

class ControlStreamTest {
    static final String T = PhoneFixture.TOKEN;
    static final String SOCKET = "orvane_control_" + T;
    static final int POINTER = 1, KEY = 2, TEXT = 3, PANEL = 4, PING = 5, PINCH = 6, SCROLL = 7, CLIPBOARD = 8;
    static final int CLIPBOARD_SET = 0, CLIPBOARD_PASTE = 1, CLIPBOARD_WATCH = 2;
    static final byte[] STATUS_OFF = {'O', 'R', 'S', '1', 1, 1, 1, 0};
    static final byte[] STATUS_ON = {'O', 'R', 'S', '1', 1, 1, 0, 0};

    PhoneFixture phone;
    PhoneFixture.Agent agent;
    int barriers;

    @BeforeEach
    void start() throws Exception {
        phone = new PhoneFixture();
    }

    @AfterEach
    void stop() throws Exception {
        phone.close();
    }

    private PhoneFixture.Connection connect() throws Exception {
        if (agent == null) {
            agent = phone.startReady("ControlStreamMain", T);
        }
        return phone.connect(SOCKET);
    }

    /** Sends a BACK key press with a unique meta state and waits for it: all before it is done. */
    private void barrier(PhoneFixture.Connection c) throws Exception {
        int meta = 0x10000 + barriers++;
        c.write(control(KEY, 0, 4, meta, 0));
        phone.waitForEvent(e -> e.startsWith("key action=1 code=4 meta=" + meta + " "), 5000, "barrier key");
    }

    /** Input events (motion and key lines), the barriers left out. */
    private List<String> input(String kind) throws Exception {
        return phone.eventBodies().stream().filter(e -> e.startsWith(kind + " "))
                .filter(e -> !e.matches("key action=\\d code=4 meta=6\\d+ .*")).collect(Collectors.toList());
    }

    private static String touch(int action, String x, String y, String pressure) {
        return "motion action=" + action + " source=4098 count=1 id0=0 tool0=1 x0=" + x + " y0=" + y + " pressure0="
                + pressure;
    }

    private static void assertStartsWithEach(List<String> expected, List<String> actual) {
        assertEquals(expected.size(), actual.size(), String.join("\n", actual));
        for (int i = 0; i < expected.size(); i++) {
            assertTrue(actual.get(i).startsWith(expected.get(i)), "event " + i + ":\n" + actual.get(i)
                    + "\nexpected to start with\n" + expected.get(i));
        }
    }

    @Test
    void touchIsMappedToPixelsAndAMoveBeforeDownIsIgnored() throws Exception {
        try (PhoneFixture.Connection c = connect()) {
            c.write(control(POINTER, 2, 1000, 1000, 0));
            c.write(control(POINTER, 1, 1000, 1000, 0));
            c.write(control(POINTER, 0, 5000, 5000, 0));
            c.write(control(POINTER, 2, 10000, 0, 0));
            c.write(control(POINTER, 1, 10000, 0, 0));
            barrier(c);
        }
        // 0.5 × 1,079 = 539.5 and 0.5 × 2,339 = 1,169.5 round upwards.
        assertStartsWithEach(List.of(touch(0, "540.0", "1170.0", "1.0"), touch(2, "1079.0", "0.0", "1.0"),
                touch(1, "1079.0", "0.0", "0.0")), input("motion"));
        phone.waitForLog(T + " input record=1 kind=1 action=2 argument1=1000 argument2=1000", 1000);
        phone.waitForLog(T + " input record=3 kind=1 action=0 argument1=5000 argument2=5000", 1000);
    }

    @Test
    void pinchInjectsTwoFingersAndExcludesTouches() throws Exception {
        int second = (8000 << 16) | 6000;
        try (PhoneFixture.Connection c = connect()) {
            c.write(control(PINCH, 0, 2000, 4000, second));
            c.write(control(POINTER, 0, 5000, 5000, 0));
            c.write(control(PINCH, 1, 1000, 4000, second));
            c.write(control(PINCH, 2, 1000, 4000, second));
            // A touch in progress keeps a pinch from starting.
            c.write(control(POINTER, 0, 5000, 5000, 0));
            c.write(control(PINCH, 0, 2000, 4000, second));
            c.write(control(POINTER, 1, 5000, 5000, 0));
            barrier(c);
        }
        List<String> motion = input("motion");
        String first = " id0=0 tool0=1 x0=216.0 y0=936.0";
        String moved = " id0=0 tool0=1 x0=108.0 y0=936.0";
        String two = " id1=1 tool1=1 x1=863.0 y1=1403.0";
        assertStartsWithEach(List.of(
                "motion action=0 source=4098 count=1" + first,
                "motion action=261 source=4098 count=2" + first + " pressure0=1.0" + two,
                "motion action=2 source=4098 count=2" + moved + " pressure0=1.0" + two,
                "motion action=262 source=4098 count=2" + moved + " pressure0=1.0" + two,
                "motion action=1 source=4098 count=1" + moved,
                touch(0, "540.0", "1170.0", "1.0"),
                touch(1, "540.0", "1170.0", "0.0")), motion);
    }

    @Test
    void disconnectCancelsGesturesAndTheNextConnectionIsServed() throws Exception {
        try (PhoneFixture.Connection c = connect()) {
            c.write(control(POINTER, 0, 5000, 5000, 0));
            c.write(control(POINTER, 2, 2500, 2500, 0));
            barrier(c);
        }
        phone.waitForLog(T + " client_disconnected", 5000);
        assertTrue(input("motion").get(2).startsWith(touch(3, "270.0", "585.0", "0.0")));
        phone.waitForLog(T + " injected_cancel_on_disconnect", 1000);

        try (PhoneFixture.Connection c = connect()) {
            c.write(control(PINCH, 0, 2000, 4000, (8000 << 16) | 6000));
            barrier(c);
            // Closing in the middle of a record is the end of the stream too.
            c.write(new byte[] {'O', 'R', 'C'});
        }
        phone.waitForLog(T + " injected_pinch_cancel_on_disconnect", 5000);
        List<String> motion = input("motion");
        assertTrue(motion.get(motion.size() - 1).startsWith("motion action=3 source=4098 count=2"), motion.toString());
        assertEquals(2, phone.log().stream().filter(l -> l.contains(T + " client_connected")).count());
        assertTrue(agent.process.isAlive(), "a clean end keeps the agent serving");
    }

    @Test
    void scrollAndKeys() throws Exception {
        try (PhoneFixture.Connection c = connect()) {
            c.write(control(SCROLL, 0, 5000, 5000, -1500));
            c.write(control(KEY, 0, 29, 1, 0));
            barrier(c);
        }
        assertTrue(input("motion").get(0).startsWith(
                "motion action=8 source=8194 count=1 id0=0 tool0=3 x0=540.0 y0=1170.0 pressure0=0.0 vscroll0=-1.500"),
                input("motion").toString());
        assertStartsWithEach(List.of("key action=0 code=29 meta=1 flags=0 source=257",
                "key action=1 code=29 meta=1 flags=0 source=257"), input("key"));
    }

    @Test
    void textIsTypedThroughTheVirtualKeyboard() throws Exception {
        byte[] hi = "Hi".getBytes(StandardCharsets.UTF_8);
        byte[] longest = "z".repeat(4096).getBytes(StandardCharsets.UTF_8);
        try (PhoneFixture.Connection c = connect()) {
            c.write(controlRecord(TEXT, 0, hi.length, 0, 0, 7, hi));
            c.write(controlRecord(TEXT, 0, 0, 0, 0, 8, new byte[0]));
            barrier(c);
            assertStartsWithEach(List.of(
                    "key action=0 code=59 meta=65 flags=2 source=257",
                    "key action=0 code=36 meta=65 flags=2 source=257",
                    "key action=1 code=36 meta=65 flags=2 source=257",
                    "key action=1 code=59 meta=0 flags=2 source=257",
                    "key action=0 code=37 meta=0 flags=2 source=257",
                    "key action=1 code=37 meta=0 flags=2 source=257"), input("key"));

            c.write(controlRecord(TEXT, 0, longest.length, 0, 0, 10, longest));
            barrier(c);
            assertEquals(6 + 2 * 4096, input("key").size());
            assertEquals(List.of(), input("text"), "nothing went through the clipboard");
        }
    }

    /** Without a clipboard service the agent types what has keys and goes on serving. */
    @Test
    void withoutAClipboardTheTextGetsWhatHasKeys() throws Exception {
        phone.set("clipboard.service", "false");
        byte[] mixed = "aé€b".getBytes(StandardCharsets.UTF_8);
        try (PhoneFixture.Connection c = connect()) {
            c.write(controlRecord(TEXT, 0, mixed.length, 0, 0, 7, mixed));
            barrier(c);
            assertStartsWithEach(List.of(
                    "key action=0 code=29 meta=0 flags=2 source=257",
                    "key action=1 code=29 meta=0 flags=2 source=257",
                    "key action=0 code=30 meta=0 flags=2 source=257",
                    "key action=1 code=30 meta=0 flags=2 source=257"), input("key"));
            phone.waitForLog(T + " text_not_pasted java.lang.IllegalStateException: ClipboardManager is unavailable", 1000);
            phone.waitForLog(T + " text_unmappable_chars=2", 1000);
        }
    }

    /**
     * Text the key map cannot type arrives whole through the clipboard and the paste key,
     * and the clipboard holds the user's own clip again afterwards (or nothing, as before).
     */
    @ParameterizedTest(name = "clipboard before: \"{0}\", readable by the shell: {1}")
    @CsvSource({"copied by the user, true", "'', true", "copied by the user, false"})
    void textTheKeyMapCannotTypeIsPastedAndTheClipboardPutBack(String before, boolean readable) throws Exception {
        // A phone whose shell may not read the clipboard: nothing can be kept, the clipboard is cleared.
        phone.set("shell.READ_CLIPBOARD_IN_BACKGROUND", Boolean.toString(readable));
        Path clip = phone.dir.resolve("clipboard.txt");
        if (!before.isEmpty()) {
            Files.writeString(clip, before);
        }
        String text = "héllo 👋 你好";
        byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
        try (PhoneFixture.Connection c = connect()) {
            c.write(controlRecord(TEXT, 0, bytes.length, 0, 0, 7, bytes));
            barrier(c);
            assertStartsWithEach(List.of("key action=0 code=279 meta=0 flags=0 source=257",
                    "key action=1 code=279 meta=0 flags=0 source=257"), input("key"));
            assertEquals(List.of("text " + text), input("text"), "the focused field got the whole text");
            phone.waitForLog(T + " text_pasted chars=10", 2000);
            phone.waitForLog("clipboard restored previous=" + (before.isEmpty() || !readable ? "none" : "kept"), 3000);
        }
        if (before.isEmpty() || !readable) {
            assertFalse(Files.exists(clip), "the clipboard is empty again");
        } else {
            assertEquals(before, Files.readString(clip));
        }
    }

    /** The user copies on the phone: the file the clipboard service keeps, replaced at once. */
    private void userCopies(String text) throws Exception {
        Path next = phone.dir.resolve("clipboard.txt.user");
        Files.writeString(next, text);
        Files.move(next, phone.dir.resolve("clipboard.txt"), java.nio.file.StandardCopyOption.ATOMIC_MOVE);
    }

    /** Reads one clipboard status record and its text, or null when none comes in time. */
    private static String readClipboardStatus(PhoneFixture.Connection c, long timeoutMs) throws Exception {
        byte[] head = c.read(12, timeoutMs);
        if (head == null) {
            return null;
        }
        assertArrayEquals(new byte[] {'O', 'R', 'S', '1', 1, 2, 0, 0}, java.util.Arrays.copyOf(head, 8));
        int length = java.nio.ByteBuffer.wrap(head, 8, 4).getInt();
        byte[] text = c.read(length, 3000);
        return new String(text, StandardCharsets.UTF_8);
    }

    /**
     * What the user copies on the phone reaches the engine on every release where the
     * shell may read the clip in the background and the phone is unlocked; the clip
     * already there when watching starts is not sent.
     */
    @ParameterizedTest(name = "Android SDK {0}, background read {1}, locked {2}: reported {3}")
    @CsvSource({"33, true, false, true", "34, true, false, true", "35, true, false, true",
            "36, true, false, true", "35, false, false, false", "36, true, true, false"})
    void theUsersCopyOnThePhoneIsSentToTheEngine(int sdk, boolean readable, boolean locked, boolean reported)
            throws Exception {
        phone.close();
        phone = new PhoneFixture(sdk);
        phone.set("shell.READ_CLIPBOARD_IN_BACKGROUND", Boolean.toString(readable));
        phone.set("locked", Boolean.toString(locked));
        userCopies("there before the mirror");
        try (PhoneFixture.Connection c = connect()) {
            c.write(control(CLIPBOARD, CLIPBOARD_WATCH, 0, 0, 0));
            phone.waitForLog(T + " clipboard_watch started", 3000);
            String copied = "copié sur le téléphone 📋 复制";
            userCopies(copied);
            if (reported) {
                assertEquals(copied, readClipboardStatus(c, 5000));
                assertNull(readClipboardStatus(c, 800), "one record per copy");
            } else {
                assertNull(readClipboardStatus(c, 1500));
            }
        }
        for (String line : phone.log()) {
            assertFalse(line.contains("copié") || line.contains("mirror"), "clip text in the log: " + line);
        }
    }

    /**
     * The PC's clip is kept on the phone and pasted whole, longer than a text record and
     * in any script; the watcher does not send it back, and it stays after the connection.
     */
    @Test
    void thePcsClipIsKeptOnThePhonePastedAndNotEchoed() throws Exception {
        StringBuilder long_ = new StringBuilder();
        while (long_.length() < 12000) {
            long_.append("línea ").append(long_.length()).append(" — مرحبا 🙂 日本語\n");
        }
        String text = long_.toString();
        byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
        userCopies("the user's old clip");
        try (PhoneFixture.Connection c = connect()) {
            c.write(control(CLIPBOARD, CLIPBOARD_WATCH, 0, 0, 0));
            phone.waitForLog(T + " clipboard_watch started", 3000);
            c.write(controlRecord(CLIPBOARD, CLIPBOARD_PASTE, bytes.length, 0, 0, 1, bytes));
            barrier(c);
            assertStartsWithEach(List.of("key action=0 code=279 meta=0 flags=0 source=257",
                    "key action=1 code=279 meta=0 flags=0 source=257"), input("key"));
            assertEquals(text, Files.readString(phone.dir.resolve("clipboard.txt")));
            assertNull(readClipboardStatus(c, 1200), "the PC's own clip is not sent back");
            byte[] plain = "set only".getBytes(StandardCharsets.UTF_8);
            c.write(controlRecord(CLIPBOARD, CLIPBOARD_SET, plain.length, 0, 0, 2, plain));
            barrier(c);
            assertEquals(2, input("key").size(), "a set without paste presses no key");
        }
        phone.waitForLog(T + " client_disconnected", 3000);
        assertEquals("set only", Files.readString(phone.dir.resolve("clipboard.txt")), "kept after the session");
    }

    static Stream<Arguments> fatalRecords() {
        byte[] good = control(PING, 0, 0, 0, 0);
        byte[] badMagic = good.clone();
        badMagic[3] = '2';
        byte[] badVersion = good.clone();
        badVersion[4] = 2;
        return Stream.of(
                Arguments.of("bad magic", badMagic, "invalid control record"),
                Arguments.of("version 2", badVersion, "invalid control record"),
                Arguments.of("unknown kind", control(9, 0, 0, 0, 0), "unknown control kind"),
                Arguments.of("text length -1", control(TEXT, 0, -1, 0, 0), "text payload out of range"),
                Arguments.of("text length 5000", control(TEXT, 0, 5000, 0, 0), "text payload out of range"),
                Arguments.of("empty clip", control(CLIPBOARD, CLIPBOARD_PASTE, 0, 0, 0),
                        "clipboard payload out of range"),
                Arguments.of("clip past 256 KiB", control(CLIPBOARD, CLIPBOARD_SET, 262145, 0, 0),
                        "clipboard payload out of range"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("fatalRecords")
    void aBadRecordEndsTheAgentAfterRestoringTheScreen(String name, byte[] record, String message) throws Exception {
        try (PhoneFixture.Connection c = connect()) {
            c.write(control(PANEL, 1, 0, 0, 0));
            assertArrayEquals(STATUS_OFF, c.read(8, 5000));
            c.write(control(POINTER, 0, 5000, 5000, 0));
            c.write(record);
            assertEquals(0, agent.exitCode(10000));
        }
        List<String> log = phone.log();
        int restored = indexOf(log, "panel restored mode=2 applied=true reason=control socket closed");
        int cancelled = indexOf(log, T + " injected_cancel_on_disconnect");
        int fatal = indexOf(log, T + " fatal java.net.ProtocolException: " + message);
        assertTrue(restored >= 0 && cancelled > restored && fatal > cancelled, String.join("\n", log));
        List<String> events = phone.eventBodies();
        assertEquals("power mode=2", events.stream().filter(e -> e.startsWith("power")).reduce((a, b) -> b).get());
        assertTrue(events.get(events.size() - 1).startsWith(touch(3, "540.0", "1170.0", "0.0")), events.toString());
    }

    private static int indexOf(List<String> log, String fragment) {
        for (int i = 0; i < log.size(); i++) {
            if (log.get(i).contains(fragment)) {
                return i;
            }
        }
        return -1;
    }

    private List<String> powerEvents() throws Exception {
        List<String> out = new ArrayList<>();
        for (String e : phone.eventBodies()) {
            if (e.startsWith("power") || e.startsWith("volume") || e.startsWith("wakelock")) {
                out.add(e);
            }
        }
        return out;
    }

    @Test
    void panelOffOnAndToggleReportTheirState() throws Exception {
        try (PhoneFixture.Connection c = connect()) {
            c.write(control(PANEL, 1, 0, 0, 0));
            assertArrayEquals(STATUS_OFF, c.read(8, 5000));
            c.write(control(PANEL, 1, 0, 0, 0));
            assertNull(c.read(8, 600), "already off: nothing to announce");
            c.write(control(PANEL, 2, 0, 0, 0));
            assertArrayEquals(STATUS_ON, c.read(8, 5000));
            c.write(control(PANEL, 2, 0, 0, 0));
            assertArrayEquals(STATUS_OFF, c.read(8, 5000));
            c.write(control(PANEL, 0, 0, 0, 0));
            assertArrayEquals(STATUS_ON, c.read(8, 5000));
        }
        assertEquals(List.of("power mode=0", "volume stream=3 adjust=-100", "wakelock acquire tag=orvane:panel-off",
                "power mode=2", "volume stream=3 adjust=100", "wakelock release tag=orvane:panel-off",
                "power mode=0", "volume stream=3 adjust=-100", "wakelock acquire tag=orvane:panel-off",
                "power mode=2", "volume stream=3 adjust=100", "wakelock release tag=orvane:panel-off"), powerEvents());
        phone.waitForLog(T + " panel action=1 off=true done=true", 1000);
        phone.waitForLog("OrvanePanel: panel restored mode=2 applied=true reason=host asked", 1000);
        phone.waitForLog(T + " status panel off=false", 1000);
    }

    @Test
    void pingsKeepThePanelOffAndSilenceRestoresIt() throws Exception {
        try (PhoneFixture.Connection c = connect()) {
            c.write(control(PANEL, 1, 0, 0, 0));
            assertArrayEquals(STATUS_OFF, c.read(8, 5000));
            for (int i = 0; i < 4; i++) {
                assertNull(c.read(8, 1000), "pinged screen stays off");
                c.write(control(PING, 0, 0, 0, 0));
            }
            long quietSince = System.nanoTime();
            assertArrayEquals(STATUS_ON, c.read(8, 5000));
            long waitedMs = (System.nanoTime() - quietSince) / 1_000_000;
            assertTrue(waitedMs >= 2900 && waitedMs < 5000, "restored after " + waitedMs + " ms of silence");
        }
        phone.waitForLog("OrvanePanel: host went quiet", 1000);
        phone.waitForLog("panel restored mode=2 applied=true reason=host went quiet", 1000);
    }

    @Test
    void androidChangingTheDisplayStateRestoresItsOwnMode() throws Exception {
        try (PhoneFixture.Connection c = connect()) {
            c.write(control(PANEL, 1, 0, 0, 0));
            assertArrayEquals(STATUS_OFF, c.read(8, 5000));
            phone.set("display.state", "1");
            assertArrayEquals(STATUS_ON, c.read(8, 3000));
        }
        phone.waitForLog("OrvanePanel: display state moved 2 -> 1", 1000);
        phone.waitForLog("panel restored mode=0 applied=true reason=android moved the display", 1000);
        assertEquals(List.of("power mode=0", "power mode=0"),
                powerEvents().stream().filter(e -> e.startsWith("power")).collect(Collectors.toList()));
    }

    @Test
    void withoutADisplayTokenThePanelStaysOn() throws Exception {
        phone.set("display.token", "false");
        try (PhoneFixture.Connection c = connect()) {
            c.write(control(PANEL, 1, 0, 0, 0));
            assertNull(c.read(8, 600), "no status record");
        }
        phone.waitForLog("OrvanePanel: no display token", 1000);
        phone.waitForLog(T + " panel action=1 off=false done=false", 1000);
        assertEquals(List.of(), powerEvents());
    }

    @Test
    void closingTheConnectionGivesTheScreenBack() throws Exception {
        try (PhoneFixture.Connection c = connect()) {
            c.write(control(PANEL, 1, 0, 0, 0));
            assertArrayEquals(STATUS_OFF, c.read(8, 5000));
        }
        phone.waitForLog("panel restored mode=2 applied=true reason=control socket closed", 5000);
        phone.waitForLog(T + " client_disconnected", 1000);
    }

    @Test
    void endsOnlyAfterTheIdleTimeWithoutAConnection() throws Exception {
        agent = phone.startReady("ControlStreamMain", T, "--test-idle-exit-ms=1500");
        try (PhoneFixture.Connection c = phone.connect(SOCKET)) {
            c.write(control(PING, 0, 0, 0, 0));
            Thread.sleep(3000);
            assertTrue(agent.process.isAlive(), "a connected engine keeps the agent");
        }
        phone.waitForLog(T + " client_disconnected", 5000);
        assertEquals(0, agent.exitCode(20000));
        phone.waitForLog(T + " idle_exit no connection for 1500 ms", 1000);
    }
}
