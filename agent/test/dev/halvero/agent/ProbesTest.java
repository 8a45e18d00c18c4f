package dev.halvero.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class ProbesTest {
    static List<String> apiProbe(int sdk) throws Exception {
        try (PhoneFixture phone = new PhoneFixture(sdk)) {
            PhoneFixture.Agent agent = phone.start("ApiProbeMain");
            List<String> lines = List.of(new String(agent.readAllStdout(), StandardCharsets.UTF_8).split("\n"));
            assertEquals(0, agent.exitCode(5000));
            assertEquals(7, lines.stream().filter(l -> l.startsWith("CLASS ")).count());
            int global = lines.indexOf("CLASS android.hardware.display.DisplayManagerGlobal");
            assertEquals("  loaded=true", lines.get(global + 1));
            assertTrue(lines.contains("  method public static getInstance() -> android.hardware.display.DisplayManagerGlobal"),
                    String.join("\n", lines));
            assertTrue(lines.contains("  ctor public (java.lang.String,int,int,int)"), String.join("\n", lines));
            return lines;
        }
    }

    /** The section of one class in the report: its CLASS line up to the next. */
    static List<String> section(List<String> lines, String name) {
        int from = lines.indexOf("CLASS " + name);
        int to = from + 1;
        while (to < lines.size() && !lines.get(to).startsWith("CLASS ")) {
            to++;
        }
        return lines.subList(from, to);
    }

    @Test
    void apiProbeOnAndroid13ReportsMissingClassesAndGoesOn() throws Exception {
        List<String> lines = apiProbe(33);
        List<String> control = section(lines, "com.android.server.display.DisplayControl");
        assertEquals(2, control.size(), String.join("\n", lines));
        assertTrue(control.get(1).startsWith("  loaded=false java.lang.ClassNotFoundException: Didn't find class "
                + "\"com.android.server.display.DisplayControl\""), control.get(1));
        assertEquals(List.of("CLASS android.window.ScreenCapture"), section(lines, "android.window.ScreenCapture")
                .subList(0, 1));
        assertTrue(section(lines, "android.window.ScreenCapture").get(1).startsWith("  loaded=false"));
        assertTrue(section(lines, "android.view.SurfaceControl").containsAll(List.of(
                "  method public static getPhysicalDisplayIds() -> [J",
                "  method public static getPhysicalDisplayToken(long) -> android.os.IBinder",
                "  method public static createDisplay(java.lang.String,boolean) -> android.os.IBinder")),
                String.join("\n", lines));
    }

    @Test
    void apiProbeOnAndroid16FindsDisplayControlInServicesJar() throws Exception {
        List<String> lines = apiProbe(36);
        List<String> surface = section(lines, "android.view.SurfaceControl");
        assertTrue(surface.stream().noneMatch(l -> l.contains("getPhysicalDisplay") || l.contains("createDisplay")),
                String.join("\n", surface));
        List<String> control = section(lines, "com.android.server.display.DisplayControl");
        assertEquals("  loaded=true", control.get(1));
        assertTrue(control.containsAll(List.of(
                "  method public static createVirtualDisplay(java.lang.String,boolean) -> android.os.IBinder",
                "  method public static destroyVirtualDisplay(android.os.IBinder) -> void",
                "  method public static getPhysicalDisplayIds() -> [J")), String.join("\n", control));
        assertEquals("  loaded=true", section(lines, "android.window.ScreenCapture").get(1));
    }

    @Test
    void clockProbeWritesTheMonotonicClockInMicroseconds() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            long before = System.nanoTime() / 1000;
            PhoneFixture.Agent agent = phone.start("ClockProbeMain");
            byte[] out = agent.readAllStdout();
            long after = System.nanoTime() / 1000;
            assertEquals(8, out.length);
            long clock = ByteBuffer.wrap(out).getLong();
            assertTrue(clock >= before && clock <= after, before + " <= " + clock + " <= " + after);
        }
    }

    @Test
    void audioProbeRecordsTwoSeconds() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            PhoneFixture.Agent agent = phone.start("AudioProbeMain");
            String out = new String(agent.readAllStdout(), StandardCharsets.UTF_8);
            assertEquals(0, agent.exitCode(5000));
            assertTrue(out.startsWith("minBuffer=7680 selected=16384\nstate=1\nrecordingState=3\n"), out);
            Matcher m = Pattern.compile("bytes=(\\d+) nonZero=(\\d+)").matcher(out);
            assertTrue(m.find(), out);
            long bytes = Long.parseLong(m.group(1));
            assertTrue(bytes >= 380000 && bytes <= 400000, out);
            assertTrue(Long.parseLong(m.group(2)) > bytes / 2, out);
        }
    }

    @Test
    void videoProbeCopiesEncoderOutputForFiveSeconds() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            PhoneFixture.Agent agent = phone.start("VideoProbeMain");
            byte[] out = agent.readAllStdout();
            assertEquals(0, agent.exitCode(5000));
            String text = new String(out, StandardCharsets.ISO_8859_1);
            String head = "Orvane video probe active 1080x2340 display=";
            assertTrue(text.startsWith(head), text.substring(0, Math.min(80, text.length())));
            int body = text.indexOf('\n') + 1;
            // Parameter sets first, as the encoder emits them.
            assertEquals("\0\0\0\1\u0067", text.substring(body, body + 5));
            assertTrue(out.length - body > 100 * 1000, "about five seconds of frames: " + (out.length - body));
        }
    }
    /** The route probe on each release: what the first person with a real phone sends back. */
    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "33 | | SurfaceControl after java.lang.SecurityException: Requires CAPTURE_VIDEO_OUTPUT | SurfaceControl",
        "34 | | VirtualDisplayConfig | DisplayControl loader=ClassLoaderFactory",
        "35 | | VirtualDisplayConfig | DisplayControl loader=ClassLoaderFactory",
        "36 | | VirtualDisplayConfig | DisplayControl loader=ClassLoaderFactory",
        "34 | nativeloader.shared_namespace | VirtualDisplayConfig | none"})
    void routeProbeNamesEachEntrysRoute(int sdk, String off, String video, String panel) throws Exception {
        try (PhoneFixture phone = new PhoneFixture(sdk)) {
            if (off != null) {
                phone.set(off, "false");
            }
            PhoneFixture.Agent agent = phone.start("RouteProbeMain");
            List<String> lines = List.of(new String(agent.readAllStdout(), StandardCharsets.UTF_8).split("\n"));
            assertEquals(0, agent.exitCode(20000), String.join("\n", lines));
            String all = String.join("\n", lines);
            assertEquals("release sdk=" + sdk + " release=" + (sdk - 20) + " device=Orvane Virtual Phone", lines.get(0));
            assertTrue(lines.contains("route control=InputManager.injectInputEvent"), all);
            assertTrue(lines.stream().anyMatch(l -> l.startsWith("route video=" + video)), all);
            assertTrue(lines.contains("route audio=AudioManager.registerAudioPolicy"), all);
            assertTrue(lines.contains("route text=keys+paste restore=yes"), all);
            assertTrue(lines.stream().anyMatch(l -> l.startsWith("route panel=" + panel)), all);
            // Each release lacks the calls of the others' routes, and says which.
            assertTrue(lines.contains("unresolved android.view.SurfaceControl.getPhysicalDisplayIds(): "
                    + "NoSuchMethodException: android.view.SurfaceControl.getPhysicalDisplayIds()") == (sdk >= 34), all);
            assertTrue(lines.get(lines.size() - 1).startsWith("done unresolved="), all);
            assertTrue(phone.eventBodies().stream().noneMatch(e -> e.startsWith("power ")), "the probe leaves the panel");
        }
    }
}
