package android.media;

import dev.halvero.phonehost.Codecs;
import dev.halvero.phonehost.Hidden;
import java.util.ArrayList;
import java.util.List;

/** The phone's codecs; the H.264 encoder is there unless the state file says codec.avc=false. */
public final class MediaCodecList {
    public static final int REGULAR_CODECS = 0;
    public static final int ALL_CODECS = 1;

    private final MediaCodecInfo[] hostInfos;

    public MediaCodecList(int kind) {
        List<MediaCodecInfo> list = new ArrayList<>();
        list.add(info("c2.orvane.avc.decoder", false, "video/avc"));
        list.add(info("c2.orvane.aac.encoder", true, "audio/mp4a-latm"));
        if (Codecs.hasAvcEncoder()) {
            list.add(info(Codecs.AVC_ENCODER, true, "video/avc"));
        }
        hostInfos = list.toArray(new MediaCodecInfo[0]);
    }

    private static MediaCodecInfo info(String name, boolean encoder, String... types) {
        return Hidden.construct(MediaCodecInfo.class, new Class<?>[] {String.class, boolean.class, String[].class},
                name, encoder, types);
    }

    public MediaCodecInfo[] getCodecInfos() { return hostInfos.clone(); }
}
