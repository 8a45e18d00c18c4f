package dev.halvero.phonehost;

import java.io.ByteArrayOutputStream;
import java.util.ArrayList;
import java.util.List;

/** Start-code delimited H.264 helpers: NAL positions, types and access-unit splitting. */
public final class AnnexB {
    public static final int NAL_SLICE = 1;
    public static final int NAL_IDR = 5;
    public static final int NAL_SEI = 6;
    public static final int NAL_SPS = 7;
    public static final int NAL_PPS = 8;
    public static final int NAL_AUD = 9;

    private AnnexB() {}

    /** Offsets of every start code (the first zero byte of 00 00 01 or 00 00 00 01). */
    public static List<int[]> nals(byte[] data, int length) {
        List<int[]> out = new ArrayList<>();
        int i = 0;
        while (i + 3 <= length) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
                int start = i > 0 && data[i - 1] == 0 ? i - 1 : i;
                int header = i + 3;
                out.add(new int[] {start, header});
                i = header;
            } else {
                i++;
            }
        }
        return out;
    }

    public static int type(byte[] data, int headerOffset) {
        return headerOffset < data.length ? data[headerOffset] & 0x1f : -1;
    }

    public static boolean containsType(byte[] au, int wanted) {
        for (int[] nal : nals(au, au.length)) {
            if (type(au, nal[1]) == wanted) {
                return true;
            }
        }
        return false;
    }

    /** Splits an access unit into {parameter sets (SPS, PPS), everything else}. */
    public static byte[][] splitParameterSets(byte[] au) {
        ByteArrayOutputStream config = new ByteArrayOutputStream();
        ByteArrayOutputStream rest = new ByteArrayOutputStream();
        List<int[]> list = nals(au, au.length);
        for (int n = 0; n < list.size(); n++) {
            int start = list.get(n)[0];
            int end = n + 1 < list.size() ? list.get(n + 1)[0] : au.length;
            int t = type(au, list.get(n)[1]);
            (t == NAL_SPS || t == NAL_PPS ? config : rest).write(au, start, end - start);
        }
        return new byte[][] {config.toByteArray(), rest.toByteArray()};
    }

    /**
     * Cuts a byte stream into access units at access-unit delimiters; each unit comes out
     * without its delimiter. A unit is complete when the next delimiter (or the end) arrives.
     */
    public static final class Splitter {
        public interface Sink {
            void accessUnit(byte[] au);
        }

        private final Sink sink;
        private byte[] buffer = new byte[1 << 20];
        private int length;
        private int scanFrom;
        private int unitStart = -1;

        public Splitter(Sink sink) { this.sink = sink; }

        public void feed(byte[] data, int offset, int count) {
            if (length + count > buffer.length) {
                byte[] bigger = new byte[Math.max(buffer.length * 2, length + count)];
                System.arraycopy(buffer, 0, bigger, 0, length);
                buffer = bigger;
            }
            System.arraycopy(data, offset, buffer, length, count);
            length += count;
            int i = Math.max(scanFrom, 0);
            while (i + 4 <= length) {
                if (buffer[i] == 0 && buffer[i + 1] == 0 && buffer[i + 2] == 1 && (buffer[i + 3] & 0x1f) == NAL_AUD) {
                    int start = i > 0 && buffer[i - 1] == 0 ? i - 1 : i;
                    if (unitStart >= 0) {
                        emit(unitStart, start);
                        System.arraycopy(buffer, start, buffer, 0, length - start);
                        length -= start;
                        i -= start;
                        start = 0;
                    }
                    unitStart = start;
                    i += 4;
                } else {
                    i++;
                }
            }
            scanFrom = Math.max(0, length - 3);
        }

        public void finish() {
            if (unitStart >= 0 && length > unitStart) {
                emit(unitStart, length);
            }
            length = 0;
            unitStart = -1;
            scanFrom = 0;
        }

        private void emit(int from, int to) {
            byte[] unit = java.util.Arrays.copyOfRange(buffer, from, to);
            List<int[]> list = nals(unit, unit.length);
            int bodyStart = list.size() > 1 ? list.get(1)[0] : unit.length;
            if (bodyStart < unit.length) {
                sink.accessUnit(java.util.Arrays.copyOfRange(unit, bodyStart, unit.length));
            }
        }
    }
}
