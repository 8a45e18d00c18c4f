package android.media;

import dev.halvero.phonehost.PhoneState;
import java.util.ArrayList;
import java.util.List;

/** The phone's codecs; the H.264 encoder is there unless the state file says codec.avc=false. */
public final class MediaCodecList {
    public static final int REGULAR_CODECS = 0;
    public static final int ALL_CODECS = 1;

    static final String AVC_ENCODER = "c2.orvane.avc.encoder";

    private final MediaCodecInfo[] infos;

    public MediaCodecList(int kind) {
        List<MediaCodecInfo> list = new ArrayList<>();
        list.add(new MediaCodecInfo("c2.orvane.avc.decoder", false, "video/avc"));
        list.add(new MediaCodecInfo("c2.orvane.aac.encoder", true, "audio/mp4a-latm"));
        if (hasAvcEncoder()) {
            list.add(new MediaCodecInfo(AVC_ENCODER, true, "video/avc"));
        }
        infos = list.toArray(new MediaCodecInfo[0]);
    }

    static boolean hasAvcEncoder() { return PhoneState.flag("codec.avc", true); }

    public MediaCodecInfo[] getCodecInfos() { return infos.clone(); }
}
