package dev.halvero.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** The agent against the engine's own protocol library (through the wire_check program). */
class WireCompatibilityTest {
    static final String T = PhoneFixture.TOKEN;
    static final HexFormat HEX = HexFormat.of();
    String tool;

    @BeforeEach
    void findTool() {
        tool = System.getenv("ORVANE_WIRE_CHECK");
        assumeTrue(tool != null && Files.isExecutable(Paths.get(tool)), "engine protocol library not built");
    }

    private String engine(String... args) throws Exception {
        List<String> command = new ArrayList<>();
        command.add(tool);
        command.addAll(List.of(args));
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        assertTrue(p.waitFor(10, TimeUnit.SECONDS));
        return out;
    }

    @Test
    void engineDecodesTheAgentsVideoHeaders() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            phone.startReady("VideoStreamMain", "720", "1560", "8000000", T);
            try (PhoneFixture.Connection c = phone.connect("orvane_video_" + T)) {
                for (int i = 0; i < 4; i++) {
                    byte[] header = c.read(24, 5000);
                    ByteBuffer b = ByteBuffer.wrap(header);
                    int flags = header[5];
                    int size = b.getInt(8);
                    long sequence = b.getInt(12) & 0xFFFFFFFFL;
                    long pts = b.getLong(16);
                    assertEquals("flags=" + flags + " size=" + size + " sequence=" + sequence + " pts=" + pts,
                            engine("decode-video", HEX.formatHex(header)));
                    c.read(size, 5000);
                }
            }
        }
    }

    @Test
    void engineRecordsDriveTheAgentAndItsStatusDecodes() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            phone.startReady("ControlStreamMain", T);
            try (PhoneFixture.Connection c = phone.connect("orvane_control_" + T)) {
                c.write(HEX.parseHex(engine("encode-control", "1", "0", "5000", "5000", "0", "0")));
                c.write(HEX.parseHex(engine("encode-control", "1", "1", "5000", "5000", "0", "1")));
                c.write(HEX.parseHex(engine("encode-text", "2", "ok")));
                c.write(HEX.parseHex(engine("encode-control", "6", "0", "2000", "4000",
                        Integer.toString((8000 << 16) | 6000), "3")));
                c.write(HEX.parseHex(engine("encode-control", "6", "3", "0", "0", "0", "4")));
                c.write(HEX.parseHex(engine("encode-control", "4", "1", "0", "0", "0", "5")));
                assertEquals("kind=1 value=1", engine("decode-status", HEX.formatHex(c.read(8, 5000))));
                c.write(HEX.parseHex(engine("encode-control", "4", "0", "0", "0", "0", "6")));
                assertEquals("kind=1 value=0", engine("decode-status", HEX.formatHex(c.read(8, 5000))));
            }
            phone.waitForLog(T + " client_disconnected", 5000);
            List<String> events = phone.eventBodies();
            List<String> input = new ArrayList<>();
            for (String e : events) {
                if (e.startsWith("motion") || e.startsWith("key")) {
                    input.add(e.replaceFirst("^(\\w+ action=\\d+) .*", "$1"));
                }
            }
            assertEquals(List.of("motion action=0", "motion action=1", "key action=0", "key action=1",
                    "key action=0", "key action=1", "motion action=0", "motion action=261", "motion action=3"), input);
            assertTrue(events.get(0).contains(" x0=540.0 y0=1170.0 "), events.get(0));
        }
    }

    @Test
    void clipboardRecordsMatchBothWays() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            phone.startReady("ControlStreamMain", T);
            try (PhoneFixture.Connection c = phone.connect("orvane_control_" + T)) {
                c.write(HEX.parseHex(engine("encode-control", "8", "2", "0", "0", "0", "0")));
                phone.waitForLog(T + " clipboard_watch started", 5000);
                String copied = "copié 📋";
                Files.writeString(phone.dir.resolve("clipboard.next"), copied);
                Files.move(phone.dir.resolve("clipboard.next"), phone.dir.resolve("clipboard.txt"),
                        java.nio.file.StandardCopyOption.ATOMIC_MOVE);
                byte[] head = c.read(12, 5000);
                byte[] text = c.read(ByteBuffer.wrap(head, 8, 4).getInt(), 5000);
                ByteArrayOutputStream record = new ByteArrayOutputStream();
                record.write(head);
                record.write(text);
                assertEquals("kind=2 text=" + copied, engine("decode-clipboard-status", HEX.formatHex(record.toByteArray())));
                c.write(HEX.parseHex(engine("encode-clipboard", "1", "0", "from the PC ✓")));
                phone.waitForLog(T + " clipboard_set chars=13 pasted=false", 5000);
            }
            assertEquals("from the PC ✓", Files.readString(phone.dir.resolve("clipboard.txt")));
        }
    }

    @Test
    void sessionFrameHeadersMatchByteForByte() throws Exception {
        int[][] frames = {{1, 1, 0, 0, 0}, {1, 7, 0, -1, 0}, {4, 255, 0, 77, 5}, {2, 3, 9, 1, 1024}};
        for (int[] f : frames) {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            long sequence = f[3] & 0xFFFFFFFFL;
            FrameCodec.write(out, new Frame(1, f[0], f[1], f[2], sequence, new byte[f[4]]));
            String javaHeader = HEX.formatHex(out.toByteArray(), 0, 16);
            assertEquals(javaHeader, engine("encode-frame", "1", Integer.toString(f[0]), Integer.toString(f[1]),
                    Integer.toString(f[2]), Long.toString(sequence), Integer.toString(f[4])));
            assertEquals("version=1 channel=" + f[0] + " kind=" + f[1] + " flags=" + f[2] + " sequence=" + sequence
                    + " length=" + f[4], engine("decode-frame", javaHeader));
        }
    }
}
