// panoptra_bench_convert: the two output conversions of a 1920x1080 window
// picture (the network UYVY at full size and the 1280x720 H.264 picture,
// BT.709 limited range) as the window makes them, two shader passes with a
// readback each (PboRenderer), against one candidate that makes both from one
// readback: one shader pass converts every pixel to Y, U, V (the colour
// conversion stays on the GPU: this libyuv has no BT.709 conversion from
// RGB), one readback, then on the CPU libyuv scales the full-size picture to
// 1280x720 and both are packed to UYVY. Also one plain RGBA readback, the
// floor of any readback path.
//
// Rounds alternate (today, candidate, its GPU side alone, readback) ROUNDS times, FRAMES frames
// each; prints one line per round with the process CPU milliseconds per frame
// (the software rasteriser's threads included) and, once, how far the
// candidate's pictures are from today's (largest difference of a byte).
#include "BenchFigures.h"
#include "media/VideoFrame.h"
#include "render/PboRenderer.h"
#include "render/SurfaceSetup.h"

#include <libyuv/scale_argb.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QOpenGLShaderProgram>
#include <QOpenGLVertexArrayObject>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr int kW = 1920, kH = 1080, kEncW = 1280, kEncH = 720;

// Per pixel (U, Y, V, 1) with the window's conversion coefficients; the
// first row written is the picture's top (the texture's last GL row).
const char* const kVertex = "#version 410 core\n"
                            "in vec2 a_position;\n"
                            "void main() { gl_Position = vec4(a_position, 0.0, 1.0); }\n";
const char* const kYuvFragment = "#version 410 core\n"
                                 "out vec4 fragColor;\n"
                                 "uniform sampler2D aTexture;\n"
                                 "void main()\n"
                                 "{\n"
                                 "    ivec2 size = textureSize(aTexture, 0);\n"
                                 "    ivec2 p = ivec2(gl_FragCoord.x, size.y - 1 - int(gl_FragCoord.y));\n"
                                 "    vec3 c = texelFetch(aTexture, p, 0).rgb;\n"
                                 "    float y = dot(c, vec3(0.183, 0.614, 0.062)) + 0.0625;\n"
                                 "    float u = clamp(dot(c, vec3(-0.101, -0.339, 0.439)) + 0.5, 0.0, 1.0);\n"
                                 "    float v = clamp(dot(c, vec3(0.439, -0.399, -0.040)) + 0.5, 0.0, 1.0);\n"
                                 "    fragColor = vec4(u, y, v, 1.0);\n"
                                 "}\n";

// (U, Y, V, A) per pixel to UYVY: the pair's chroma from its first pixel, as
// the window's conversion takes it.
void pack(const uint8_t* yuva, int width, int height, uint8_t* uyvy)
{
    const size_t pairs = size_t(width / 2) * size_t(height);
    for (size_t i = 0; i < pairs; ++i) {
        const uint8_t* a = yuva + 8 * i;
        uint8_t* out = uyvy + 4 * i;
        out[0] = a[0];
        out[1] = a[1];
        out[2] = a[2];
        out[3] = a[5];
    }
}

int largestDifference(const uint8_t* a, const uint8_t* b, size_t n)
{
    int worst = 0;
    for (size_t i = 0; i < n; ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

struct Candidate {
    std::unique_ptr<QOpenGLShaderProgram> program;
    std::unique_ptr<QOpenGLFramebufferObject> target;
    std::unique_ptr<QOpenGLVertexArrayObject> vao;
    GLuint vbo = 0;
    std::vector<uint8_t> yuva = std::vector<uint8_t>(size_t(kW) * kH * 4);
    std::vector<uint8_t> scaled = std::vector<uint8_t>(size_t(kEncW) * kEncH * 4);
    std::vector<uint8_t> network = std::vector<uint8_t>(size_t(kW) * kH * 2);
    std::vector<uint8_t> encoder = std::vector<uint8_t>(size_t(kEncW) * kEncH * 2);

    bool init(QOpenGLExtraFunctions* f)
    {
        program = std::make_unique<QOpenGLShaderProgram>();
        program->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertex);
        program->addShaderFromSourceCode(QOpenGLShader::Fragment, kYuvFragment);
        program->bindAttributeLocation("a_position", 0);
        if (!program->link())
            return false;
        target = std::make_unique<QOpenGLFramebufferObject>(kW, kH, GL_TEXTURE_2D);
        vao = std::make_unique<QOpenGLVertexArrayObject>();
        vao->create();
        vao->bind();
        static const float quad[8] = { -1, -1, 1, -1, -1, 1, 1, 1 };
        f->glGenBuffers(1, &vbo);
        f->glBindBuffer(GL_ARRAY_BUFFER, vbo);
        f->glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
        f->glEnableVertexAttribArray(0);
        f->glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        vao->release();
        return true;
    }

    void run(QOpenGLExtraFunctions* f, GLuint texture, bool cpuSide = true)
    {
        target->bind();
        f->glViewport(0, 0, kW, kH);
        f->glActiveTexture(GL_TEXTURE0);
        f->glBindTexture(GL_TEXTURE_2D, texture);
        program->bind();
        program->setUniformValue("aTexture", 0);
        vao->bind();
        f->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        vao->release();
        program->release();
        f->glPixelStorei(GL_PACK_ALIGNMENT, 1);
        f->glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, yuva.data());
        target->release();
        if (!cpuSide)
            return;
        pack(yuva.data(), kW, kH, network.data());
        libyuv::ARGBScale(yuva.data(), kW * 4, kW, kH, scaled.data(), kEncW * 4, kEncW, kEncH, libyuv::kFilterBilinear);
        pack(scaled.data(), kEncW, kEncH, encoder.data());
    }
};

} // namespace

int main(int argc, char** argv)
{
    SurfaceSetup::applyBeforeApplication();
    QGuiApplication app(argc, argv);
    const int frames = std::getenv("FRAMES") ? std::atoi(std::getenv("FRAMES")) : 200;
    const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 3;

    QOpenGLContext context;
    context.setFormat(SurfaceSetup::applicationFormat());
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!context.create() || !context.makeCurrent(&surface)) {
        std::fprintf(stderr, "no OpenGL context\n");
        return 1;
    }
    QOpenGLExtraFunctions* f = context.extraFunctions();

    // A picture with detail everywhere: gradients crossed with a fine pattern.
    std::vector<uint8_t> rgba(size_t(kW) * kH * 4);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            uint8_t* p = &rgba[(size_t(y) * kW + x) * 4];
            p[0] = uint8_t(x * 255 / kW ^ (y & 7) * 9);
            p[1] = uint8_t(y * 255 / kH ^ (x & 15) * 5);
            p[2] = uint8_t((x + y) * 3);
            p[3] = 255;
        }
    }
    GLuint texture = 0;
    f->glGenTextures(1, &texture);
    f->glBindTexture(GL_TEXTURE_2D, texture);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kW, kH, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());

    PboRenderer today;
    today.setContext(&context);
    today.setId("bench", "convert");
    Candidate candidate;
    if (!candidate.init(f)) {
        std::fprintf(stderr, "candidate program does not link\n");
        return 1;
    }
    QOpenGLFramebufferObject plain(kW, kH, GL_TEXTURE_2D);
    std::vector<uint8_t> readback(size_t(kW) * kH * 4);
    const QSize full(kW, kH), encoded(kEncW, kEncH);

    // How far the candidate is from today's pictures.
    {
        const std::shared_ptr<VideoFrame> network = today.convertRGB2YUV(1, full, full, 30, texture);
        const std::shared_ptr<VideoFrame> encoder = today.convertRGB2YUV(0, full, encoded, 30, texture);
        candidate.run(f, texture);
        if (network && encoder)
            std::printf("candidate vs today, largest byte difference: network %d, H.264 picture %d\n",
                largestDifference(network->data(), candidate.network.data(), candidate.network.size()),
                largestDifference(encoder->data(), candidate.encoder.data(), candidate.encoder.size()));
    }

    const auto measure = [&](const auto& step) {
        f->glFinish();
        const double start = cpuSeconds();
        for (int i = 0; i < frames; ++i)
            step();
        f->glFinish();
        return (cpuSeconds() - start) * 1000.0 / frames;
    };
    std::printf("round | today (two passes, two readbacks) | candidate (one pass, one readback, libyuv) | ratio | "
                "candidate's pass and readback alone | RGBA readback alone  [CPU ms per frame]\n");
    for (int round = 1; round <= rounds; ++round) {
        const double ours = measure([&] {
            volatile uint8_t touch = 0;
            if (auto a = today.convertRGB2YUV(1, full, full, 30, texture))
                touch = a->data()[0];
            if (auto b = today.convertRGB2YUV(0, full, encoded, 30, texture))
                touch = b->data()[0];
            (void)touch;
        });
        const double other = measure([&] { candidate.run(f, texture); });
        const double gpuSide = measure([&] { candidate.run(f, texture, false); });
        const double floor = measure([&] {
            plain.bind();
            f->glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, readback.data());
            plain.release();
        });
        std::printf("%5d | %6.2f | %6.2f | %5.2f | %6.2f | %6.2f\n", round, ours, other, other / ours, gpuSide, floor);
        std::fflush(stdout);
    }
    f->glDeleteTextures(1, &texture);
    f->glDeleteBuffers(1, &candidate.vbo);
    // The GL objects above go with the context still current.
    return 0;
}
