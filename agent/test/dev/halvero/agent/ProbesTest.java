package dev.halvero.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

class ProbesTest {
    @Test
    void apiProbeReportsMissingClassesAndGoesOn() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            PhoneFixture.Agent agent = phone.start("ApiProbeMain");
            List<String> lines = List.of(new String(agent.readAllStdout(), StandardCharsets.UTF_8).split("\n"));
            assertEquals(0, agent.exitCode(5000));
            int control = lines.indexOf("CLASS com.android.server.display.DisplayControl");
            assertTrue(lines.get(control + 1).startsWith(
                    "  loaded=false java.lang.ClassNotFoundException: com.android.server.display.DisplayControl"));
            assertEquals("CLASS android.window.ScreenCapture", lines.get(control + 2));
            int global = lines.indexOf("CLASS android.hardware.display.DisplayManagerGlobal");
            assertEquals("  loaded=true", lines.get(global + 1));
            assertTrue(lines.contains("  method public static getInstance() -> android.hardware.display.DisplayManagerGlobal"),
                    String.join("\n", lines));
            assertTrue(lines.contains("  ctor public (java.lang.String,int,int,int)"), String.join("\n", lines));
            assertEquals(7, lines.stream().filter(l -> l.startsWith("CLASS ")).count());
        }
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
}
