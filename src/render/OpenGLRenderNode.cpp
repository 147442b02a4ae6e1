/*
 * Draws one video tile on the render thread. Each render takes the item's newest frames from the
 * shared input, uploads the current (or rendered) and next pictures as packed textures, then draws
 * the fitted picture with either the full program or a straight one, and the line overlay over it.
 * GL objects are created lazily by makeResources and the draw methods, and dropped together in
 * releaseResources. Uploads set the valid flags and the frame aspect that drawPicture and
 * drawLines read later in the same render, so the order upload, picture, lines matters.
 */
#include "OpenGLRenderNode.h"

#include "DrawnTiles.h"
#include "media/VideoFrame.h"

#include <QDebug>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QQuickItem>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Vertex buffer: 4 positions (vec2) then 4 picture coordinates (vec2).
constexpr int kVertexBufferBytes = 64;
// Line buffer: up to 36 positions (vec2) then 36 colours (vec4).
constexpr int kLineVertices = 36;
// Colours start after room for every position: 36 * 2 * 4 = 288 bytes.
constexpr int kLineColourOffset = kLineVertices * 2 * int(sizeof(float));
// 288 + 36 * 4 * 4 = 864 bytes. The most drawLines adds is 36 vertices: border 8, cross 4, safe
// frame 8, tally 16.
constexpr int kLineBufferBytes = kLineColourOffset + kLineVertices * 4 * int(sizeof(float));
// Radians per degree, for the picture's turn in drawPicture.
constexpr double kDegree = 0.017453292;

// Maps item coordinates to 0..1 across the fitted picture rectangle, so q outside 0..1 marks the
// bars around it.
const char* kVertexShader = R"(
in vec2 vertex;
uniform mat4 matrix;
uniform vec4 picture; // x, y, width, height of the picture in item coordinates
out vec2 q;
void main()
{
    q = (vertex - picture.xy) / picture.zw;
    gl_Position = matrix * vec4(vertex, 0.0, 1.0);
}
)";

// One texel holds a macropixel (U, Y0, V, Y1): each pixel is one fetch.
// Colour: BT.709, limited range.
//
// Two programs are made from this one text. The full one (FULL defined)
// turns the picture, dims outside the safe area and draws the next picture
// for a transition. A straight tile (not turned, no safe area, no next
// picture that could show) shows none of that, yet on llvmpipe every pixel
// pays for all of it, so it is drawn by the straight program: no turn, no
// dimming, the next picture black, and TRANSITION the tile's transition type
// as a constant, which leaves only that type's branch. What is left is the
// same text as in the full program, so both give the same pixels.
const char* kFragmentShader = R"(
in vec2 q;
out vec4 fragColor;
uniform sampler2D preTexture;
uniform sampler2D nextTexture;
uniform vec2 preSize;
uniform vec2 nextSize;
uniform int video_valid;
uniform int fbo_valid;
uniform int next_video_valid;
uniform float next_video_alpha;
uniform int trans_type;
uniform float speed;
uniform float startingAngle;
uniform vec2 safe_area;
uniform vec2 safeline_thick;
uniform float safe_alpha;
uniform mat2 rotation;

#ifdef FULL
#define TRANSITION trans_type
#endif

vec4 pictureAt(sampler2D tex, vec2 size, vec2 p)
{
    ivec2 pixel = ivec2(clamp(floor(p * size), vec2(0.0), size - vec2(1.0)));
    vec4 t = texelFetch(tex, ivec2(pixel.x / 2, pixel.y), 0);
    float y = (pixel.x % 2) == 1 ? t.a : t.g;
    float u = t.r;
    float v = t.b;
    vec3 rgb = vec3(1.164 * y + 1.793 * v - 0.9731,
                    1.164 * y - 0.213 * u - 0.533 * v + 0.3014,
                    1.164 * y + 2.112 * u - 1.1331);
    vec4 colour = vec4(clamp(rgb, 0.0, 1.0), 1.0);
#ifdef FULL
    if (p.x < safe_area.x || p.x > 1.0 - safe_area.x + safeline_thick.x
        || p.y < safe_area.y || p.y > 1.0 - safe_area.y + safeline_thick.y)
        colour *= safe_alpha;
#endif
    return colour;
}

void main()
{
    vec4 black = vec4(0.0, 0.0, 0.0, 1.0);
    if (q.x < 0.0 || q.x > 1.0 || q.y < 0.0 || q.y > 1.0) {
        fragColor = black; // letterbox or pillarbox bar
        return;
    }
#ifdef FULL
    vec2 p = rotation * (q - vec2(0.5)) + vec2(0.5);
#else
    // Not turned: the same sum as a turn by the identity, kept as written
    // (not folded to q), so that every pixel fetches the texel it does there.
    PRECISE vec2 p = (q - vec2(0.5)) + vec2(0.5);
#endif
    vec4 from = (video_valid != 0 || fbo_valid != 0) ? pictureAt(preTexture, preSize, p) : black;
#ifdef FULL
    vec4 to = next_video_valid != 0 ? pictureAt(nextTexture, nextSize, p) : black;
#else
    vec4 to = black;
#endif
    float progress = next_video_alpha;
    const float PI = 3.141592653589;
    if (TRANSITION == 2) { // pinwheel
        float c = atan(p.y - 0.5, p.x - 0.5) + progress * speed;
        float m = mod(c, 3.1415 / 4.0);
        fragColor = sign(progress - m) > 0.5 ? to : from;
    } else if (TRANSITION == 3) { // angular
        float a = fract((atan(p.y - 0.5, p.x - 0.5) + startingAngle * PI / 180.0 + PI) / (2.0 * PI));
        fragColor = a <= progress ? to : from;
    } else if (TRANSITION == 4) { // wipe right
        fragColor = p.x <= progress ? to : from;
    } else if (TRANSITION == 5) { // wipe left
        fragColor = 1.0 - p.x <= progress ? to : from;
    } else if (TRANSITION == 6) { // wipe down
        fragColor = 1.0 - p.y <= progress ? to : from;
    } else if (TRANSITION == 7) { // wipe up
        fragColor = p.y <= progress ? to : from;
    } else { // mix, also for any type outside the list, so every pixel is written
        fragColor = mix(from, to, progress);
    }
}
)";

// Passes each vertex's colour through unchanged, with no interpolation beyond what GL does along a
// line.
const char* kLineVertexShader = R"(
in vec2 posAttr;
in vec4 colAttr;
out vec4 col;
uniform mat4 matrix;
void main()
{
    col = colAttr;
    gl_Position = matrix * vec4(posAttr, 0.0, 1.0);
}
)";

const char* kLineFragmentShader = R"(
in vec4 col;
out vec4 fragColor;
void main()
{
    fragColor = col;
}
)";

// Builds one shader text: version header first (GLSL needs it on the first line), then the
// defines, then the body, so that FULL, TRANSITION and PRECISE are known when the body is
// compiled. Without a current context the desktop header is chosen.
QByteArray glslSource(const char* body, const QByteArray& defines = QByteArray())
{
    const QOpenGLContext* context = QOpenGLContext::currentContext();
    const bool es = context && context->isOpenGLES();
    // OpenGL ES 3.0 has no `precise`: there the straight program's sum is
    // left to the compiler.
    const QByteArray version
        = es ? "#version 300 es\nprecision highp float;\n#define PRECISE\n" : "#version 410\n#define PRECISE precise\n";
    return version + defines + body;
}

// Types outside the list draw as a mix (see the shader).
bool mixes(int transitionType)
{
    // Matches the shader's final else branch: 0 and 1 give true, 2 to 7 have their own branch and
    // give false, and 9 or -1 give true.
    return transitionType < 2 || transitionType > 7;
}

// Attribute "vertex" is bound to location 0 before linking, which is the location drawPicture
// feeds with glVertexAttribPointer(0, ...). On a failed link the log is printed and nullptr is
// returned.
std::unique_ptr<QOpenGLShaderProgram> makeVideoProgram(const QByteArray& defines)
{
    auto program = std::make_unique<QOpenGLShaderProgram>();
    program->addShaderFromSourceCode(QOpenGLShader::Vertex, glslSource(kVertexShader));
    program->addShaderFromSourceCode(QOpenGLShader::Fragment, glslSource(kFragmentShader, defines));
    program->bindAttributeLocation("vertex", 0);
    if (program->link())
        return program;
    qWarning() << "video program does not link:" << program->log();
    return nullptr;
}

// Scene graph blending is premultiplied.
void addLine(std::vector<float>& positions, std::vector<float>& colours, QPointF a, QPointF b, const QColor& colour)
{
    // Colours are premultiplied to match the GL_ONE, GL_ONE_MINUS_SRC_ALPHA blending set in
    // render: red at alpha 0.5 becomes (0.5, 0, 0, 0.5).
    const float alpha = float(colour.alphaF());
    // Two vertices per call, one segment for GL_LINES.
    for (const QPointF& point : { a, b }) {
        positions.push_back(float(point.x()));
        positions.push_back(float(point.y()));
        colours.push_back(float(colour.redF()) * alpha);
        colours.push_back(float(colour.greenF()) * alpha);
        colours.push_back(float(colour.blueF()) * alpha);
        colours.push_back(alpha);
    }
}

} // namespace

OpenGLRenderNode::OpenGLRenderNode(std::shared_ptr<RenderNodeInput> input)
    : m_input(std::move(input))
{
}

OpenGLRenderNode::~OpenGLRenderNode()
{
    releaseResources();
}

QSGRenderNode::StateFlags OpenGLRenderNode::changedStates() const
{
    // Tells the scene graph which states render may leave changed; render enables blending and
    // sets its function.
    return StencilState | ScissorState | BlendState;
}

QSGRenderNode::RenderingFlags OpenGLRenderNode::flags() const
{
    return BoundedRectRendering | DepthAwareRendering;
}

QRectF OpenGLRenderNode::rect() const
{
    // The size is truncated to whole units: a width of 100.7 gives a rect 100 wide.
    return QRectF(0, 0, int(m_width), int(m_height));
}

void OpenGLRenderNode::sync(QQuickItem* item)
{
    // The size is copied here so that render never touches the item.
    m_width = item->width();
    m_height = item->height();
}

// Example with aspect 16/9 in a 400 x 400 tile at angle 0: 400 / 1.78 = 225 < 400, so the
// rectangle is 400 x 225 at y 87.5. At 90 degrees the aspect becomes 9/16, 711 >= 400, so it is
// 225 x 400 at x 87.5. An aspect of 0 or less gives the whole tile.
QRectF OpenGLRenderNode::fitPicture(double aspect, int angle, double w, double h)
{
    if (aspect <= 0)
        return QRectF(0, 0, w, h);
    if (angle == 90 || angle == 270)
        aspect = 1 / aspect;
    double fitW, fitH;
    if (float(w / aspect) < float(h)) {
        fitW = w;
        fitH = float(w / aspect);
    } else {
        fitW = aspect * float(h);
        fitH = h;
    }
    return QRectF(w / 2 - fitW / 2, h / 2 - fitH / 2, fitW, fitH);
}

// Every GL object goes here, with the context current: the scene graph
// destroys the node with its context current, and also asks for the release
// without destroying. Textures go too; each layout change makes new nodes.
void OpenGLRenderNode::releaseResources()
{
    // Programs and the straight programs' failure marks are cleared, so the next render compiles
    // again.
    m_program.reset();
    for (std::unique_ptr<QOpenGLShaderProgram>& program : m_straightPrograms)
        program.reset();
    std::fill(std::begin(m_straightFailed), std::end(m_straightFailed), false);
    m_lineProgram.reset();
    QOpenGLContext* context = QOpenGLContext::currentContext();
    // Without a context the GL names cannot be deleted, yet they are still zeroed below, so
    // makeResources generates new ones.
    if (!context) {
        if (m_vao || m_vertexBuffer || m_lineBuffer)
            qWarning() << "OpenGLRenderNode released without a current context; its GL objects are lost";
    } else {
        QOpenGLExtraFunctions* f = context->extraFunctions();
        if (m_vao)
            f->glDeleteVertexArrays(1, &m_vao);
        for (GLuint* buffer : { &m_vertexBuffer, &m_lineBuffer }) {
            if (*buffer)
                f->glDeleteBuffers(1, buffer);
        }
    }
    m_vao = m_vertexBuffer = m_lineBuffer = 0;
    // A texture another tile still draws stays with that tile.
    m_textures[0].reset();
    m_textures[1].reset();
    // With these cleared, the next render initialises functions again and does not count the
    // current video valid until a new upload succeeds.
    m_functionsReady = false;
    m_videoUploaded = false;
    // Forgetting the last rendered frame makes it upload again. takeFrames is called and its
    // result discarded.
    m_lastRendered.reset();
    m_input->takeFrames();
}

// Dereferences the current context, so it needs one; it is called only from makeResources, right
// after the full program is made.
void OpenGLRenderNode::logContext()
{
    const QOpenGLContext* context = QOpenGLContext::currentContext();
    const QSurfaceFormat format = context->format();
    const char* profile = format.profile() == QSurfaceFormat::CoreProfile ? "CoreProfile"
        : format.profile() == QSurfaceFormat::CompatibilityProfile        ? "CompatibilityProfile"
                                                                          : "NoProfile";
    QOpenGLFunctions* f = context->functions();
    qDebug() << "print opengl version :" << (context->isOpenGLES() ? "OpenGL ES" : "OpenGL")
             << reinterpret_cast<const char*>(f->glGetString(GL_VERSION)) << "(" << profile << ")"
             << " current version is 330";
    qDebug() << "opengl vendor :" << reinterpret_cast<const char*>(f->glGetString(GL_VENDOR));
}

// Each object is created only while missing, so repeated calls are cheap. The result is false
// while the full program failed to link or a GL name is 0; a failed link leaves m_program null, so
// the next call compiles again. The textures are not part of the result.
bool OpenGLRenderNode::makeResources(QOpenGLExtraFunctions* f)
{
    if (!m_functionsReady) {
        f->initializeOpenGLFunctions();
        m_functionsReady = true;
    }
    // The full program is made with the node, so that a transition starting
    // later does not wait for its compile.
    if (!m_program) {
        m_program = makeVideoProgram("#define FULL\n");
        logContext();
    }
    if (!m_vao)
        f->glGenVertexArrays(1, &m_vao);
    if (!m_vertexBuffer) {
        f->glGenBuffers(1, &m_vertexBuffer);
        f->glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
        // Allocated once at 64 bytes with no data; drawPicture fills it every draw with
        // glBufferSubData.
        f->glBufferData(GL_ARRAY_BUFFER, kVertexBufferBytes, nullptr, GL_DYNAMIC_DRAW);
        f->glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
    // Slot 0 holds the current or rendered picture, slot 1 the next one.
    for (std::shared_ptr<VideoTexture>& texture : m_textures) {
        if (!texture)
            texture = VideoTexture::make(f);
    }
    return m_program && m_vao && m_vertexBuffer;
}

bool OpenGLRenderNode::makeLineProgram()
{
    if (m_lineProgram)
        return true;
    auto program = std::make_unique<QOpenGLShaderProgram>();
    program->addShaderFromSourceCode(QOpenGLShader::Vertex, glslSource(kLineVertexShader));
    program->addShaderFromSourceCode(QOpenGLShader::Fragment, glslSource(kLineFragmentShader));
    program->bindAttributeLocation("posAttr", 0);
    program->bindAttributeLocation("colAttr", 1);
    if (!program->link()) {
        qWarning() << "line program does not link:" << program->log();
        return false;
    }
    m_lineProgram = std::move(program);
    return true;
}

void OpenGLRenderNode::render(const RenderState* state)
{
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context)
        return;
    QOpenGLExtraFunctions* f = context->extraFunctions();
    if (!makeResources(f)) {
        qWarning() << "OpenGL resources not initialized";
        return;
    }
    // A zero-sized tile draws nothing, though its resources are already made.
    if (m_width <= 0 || m_height <= 0)
        return;

    // The item pulls its newest frames just before they are uploaded, unless
    // its window ran the pass ahead to see whether anything changed.
    m_input->runPassOnce();
    m_input->takeChanged();
    // When a DrawnTiles is current, the tile's input is registered with it; without one there is
    // no texture sharing across tiles.
    if (DrawnTiles* tiles = DrawnTiles::current())
        tiles->add(m_input);

    // The scene graph's vertex array binding is saved here and restored at the end, so its own
    // state is left as found.
    GLint previousVao = 0;
    f->glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previousVao);
    f->glBindVertexArray(m_vao);

    // Must run before drawPicture: it sets the valid flags, the frame aspect and the texture sizes
    // that the draw reads.
    uploadTextures(f);
    // Projection times the node's matrix, so vertices are given in the item's own coordinates.
    const QMatrix4x4 matrix = *state->projectionMatrix() * *this->matrix();
    const RenderNodeInput::Look look = m_input->look();
    f->glEnable(GL_BLEND);
    f->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    drawPicture(f, matrix, look);
    // Drawn after the picture, so the lines lie over it.
    drawLines(f, matrix, look);

    f->glBindBuffer(GL_ARRAY_BUFFER, 0);
    f->glBindVertexArray(GLuint(previousVao));
    // Unit 0 is left active, as drawPicture and uploadTextures leave it.
    f->glActiveTexture(GL_TEXTURE0);
}

void OpenGLRenderNode::uploadTextures(QOpenGLExtraFunctions* f)
{
    // Clears every GL error already queued before the uploads.
    while (f->glGetError() != GL_NO_ERROR) { }
    const RenderNodeInput::Frames frames = m_input->takeFrames();
    // The rendered picture counts only when no current video is set: current and rendered both set
    // gives current only.
    m_nextValid = frames.nextState == RenderNodeInput::kSet;
    m_videoValid = frames.currentState == RenderNodeInput::kSet;
    m_renderedValid = !m_videoValid && frames.renderedState == RenderNodeInput::kSet;
    // With nothing set, no upload happens and drawPicture draws the tile black.
    if (!m_nextValid && !m_videoValid && !m_renderedValid)
        return;

    // -1 means no aspect was found, so m_frameAspect keeps its value.
    double aspect = -1;
    if (m_videoValid) {
        if (frames.current) {
            const Media_video_frame_t& frame = frames.current->frame;
            if (frame.yres > 0) {
                aspect = double(frame.xres) / frame.yres;
                // For a single-field frame, a given picture_aspect_ratio replaces the pixel ratio
                // when that ratio exceeds it by more than 0.1: 1920 x 540 gives 3.56, and a given
                // 1.78 wins.
                const bool singleField = frame.frame_format_type == NDIlib_frame_format_type_field_0
                    || frame.frame_format_type == NDIlib_frame_format_type_field_1;
                if (singleField && frame.picture_aspect_ratio > 0 && aspect - frame.picture_aspect_ratio > 0.1)
                    aspect = frame.picture_aspect_ratio;
            }
            if (frame.p_data && frame.yres > 0 && frame.xres > 0) {
                // Without a given stride, rows are taken as packed: 1920 pixels at 2 bytes each
                // give 3840.
                const int stride = frame.line_stride_in_bytes > 0 ? frame.line_stride_in_bytes : frame.xres * 2;
                if (uploadCurrent(f, frames.current, frame.p_data, frame.xres, frame.yres, stride,
                        size_t(stride) * size_t(frame.yres)))
                    m_videoUploaded = true;
            }
        }
    } else if (m_renderedValid && frames.rendered) {
        const VideoFrame& frame = *frames.rendered;
        if (frame.height() > 0)
            aspect = double(frame.width()) / frame.height();
        // The same rendered frame as the last upload is already in the texture; lock() gives null
        // once that frame is freed, so a freed frame never matches.
        const bool again = m_lastRendered.lock() == frames.rendered;
        if (!again && frame.data() && frame.size() > 0) {
            if (uploadCurrent(f, frames.rendered, frame.data(), int(frame.width()), int(frame.height()),
                    int(frame.stride()), frame.size()))
                m_lastRendered = frames.rendered;
        }
    }
    // The aspect changes only by more than 0.001.
    if (aspect > 0 && std::fabs(m_frameAspect - aspect) > 0.001)
        m_frameAspect = aspect;

    // The next picture always goes into slot 1 by a plain upload, never through the shared
    // textures.
    if (m_nextValid && frames.next) {
        const Media_video_frame_t& frame = frames.next->frame;
        if (frame.p_data && frame.yres > 0 && frame.xres > 0) {
            const int stride = frame.line_stride_in_bytes > 0 ? frame.line_stride_in_bytes : frame.xres * 2;
            upload(f, *m_textures[1], GL_TEXTURE1, frame.p_data, frame.xres, frame.yres, stride,
                size_t(stride) * size_t(frame.yres));
        }
    }
    // The current video counts as drawable only after a successful upload since the last release.
    m_videoValid = m_videoValid && m_videoUploaded;
    f->glActiveTexture(GL_TEXTURE0);
}

bool OpenGLRenderNode::uploadCurrent(QOpenGLExtraFunctions* f, const std::shared_ptr<const void>& frame,
    const unsigned char* data, int width, int height, int stride, size_t available)
{
    DrawnTiles* tiles = DrawnTiles::current();
    if (tiles) {
        // Another tile of the window already uploaded this very frame in this pass, so its texture
        // is drawn instead of uploading again.
        if (std::shared_ptr<VideoTexture> shared = tiles->uploaded(frame)) {
            m_textures[0] = std::move(shared);
            return true;
        }
    }
    // The texture still holds another tile's picture too: that tile keeps it.
    if (m_textures[0].use_count() > 1)
        m_textures[0] = VideoTexture::make(f);
    // Cleared before the upload, so a failed upload leaves the texture claiming no frame.
    m_textures[0]->frame.reset();
    if (!upload(f, *m_textures[0], GL_TEXTURE0, data, width, height, stride, available))
        return false;
    m_textures[0]->frame = frame;
    // Registered so that later tiles showing the same frame can take this texture.
    if (tiles)
        tiles->addUploaded(m_textures[0]);
    return true;
}

bool OpenGLRenderNode::upload(QOpenGLExtraFunctions* f, VideoTexture& texture, GLenum unit, const unsigned char* data,
    int width, int height, int stride, size_t available)
{
    const size_t rowBytes = size_t(width) * 2;
    // Example width 1920: rowBytes is 3840, the stride must be at least 3840, and available at
    // least stride * (height - 1) + 3840, since the last row needs no padding after it.
    if (stride < int(rowBytes) || available < size_t(stride) * size_t(height - 1) + rowBytes) {
        if (!m_badFrameLogged)
            qWarning() << "frame not drawn: width" << width << "height" << height << "stride" << stride << "bytes"
                       << available;
        // Logged only once per node.
        m_badFrameLogged = true;
        return false;
    }
    // Rounded up: width 5 needs 3 texels.
    const int texWidth = (width + 1) / 2;
    const unsigned char* pixels = data;
    // Row length in texels of 4 bytes: a stride of 3840 gives 960.
    int rowLength = stride / 4;
    // In place only when every row holds whole texels at a texel-aligned
    // stride; otherwise rows are copied, and an odd last pixel gets the V of
    // its left neighbour, so no byte past a row's width * 2 is read.
    if (width % 2 != 0 || stride % 4 != 0) {
        const size_t texRow = size_t(texWidth) * 4;
        m_repack.resize(texRow * size_t(height));
        for (int y = 0; y < height; ++y) {
            unsigned char* out = m_repack.data() + texRow * size_t(y);
            const unsigned char* in = data + size_t(stride) * size_t(y);
            std::memcpy(out, in, rowBytes);
            if (width % 2 != 0) {
                // Width 5: rowBytes 10, texRow 12. out[10] takes in[6], the V of the macropixel at
                // bytes 4 to 7, and out[11] repeats the last Y at in[9]. Width 1 has no neighbour,
                // so V is 128.
                out[rowBytes] = width >= 3 ? in[rowBytes - 4] : 128;
                out[rowBytes + 1] = in[rowBytes - 1];
            }
        }
        pixels = m_repack.data();
        rowLength = texWidth;
    }
    f->glActiveTexture(unit);
    f->glBindTexture(GL_TEXTURE_2D, texture.id);
    // Matches the 4-byte texels and the repacked rows, which are whole texels.
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    f->glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
    // Storage is reallocated only when the texture's size changes; otherwise it is overwritten in
    // place.
    if (texture.texWidth != texWidth || texture.texHeight != height) {
        f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, texWidth, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        texture.texWidth = texWidth;
        texture.texHeight = height;
    } else {
        f->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, texWidth, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    }
    // Row length goes back to 0 so that later uploads in the context read packed rows.
    f->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // These pixel sizes become preSize and nextSize in drawPicture.
    texture.pixelWidth = width;
    texture.pixelHeight = height;
    return true;
}

QOpenGLShaderProgram* OpenGLRenderNode::straightProgram(int transitionType)
{
    // Every mixing type shares slot 1, and slot 0 is never used: 0 and 9 give 1, 5 gives 5.
    const int type = mixes(transitionType) ? 1 : transitionType;
    std::unique_ptr<QOpenGLShaderProgram>& program = m_straightPrograms[type];
    // One that does not link is not tried again on every frame: the full
    // program draws those tiles.
    if (!program && !m_straightFailed[type]) {
        // The type becomes a constant in the shader text, so only that type's branch is compiled.
        program = makeVideoProgram("#define TRANSITION " + QByteArray::number(type) + "\n");
        m_straightFailed[type] = !program;
    }
    return program.get();
}

void OpenGLRenderNode::drawPicture(
    QOpenGLExtraFunctions* f, const QMatrix4x4& matrix, const RenderNodeInput::Look& look)
{
    const bool anyPicture = m_videoValid || m_renderedValid;
    const bool anyValid = anyPicture || m_nextValid;
    const QRectF fit = fitPicture(m_frameAspect, look.angle, m_width, m_height);
    // When nothing is valid or the fit is empty, the whole tile is still drawn, with every picture
    // flag at 0, so it comes out black.
    const bool draws = anyValid && fit.width() > 0 && fit.height() > 0;

    // The whole tile is covered: the picture, and black around or instead of it.
    const float w = float(m_width), h = float(m_height);
    // The first eight floats are the four corners in strip order, in item coordinates with y down;
    // attribute 0 reads only these.
    const float vertices[16] = { 0, h, w, h, 0, 0, w, 0, 0, 1, 1, 1, 0, 0, 1, 0 };
    f->glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
    f->glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof(vertices), vertices);

    // A next picture can show while the transition has progress; at rest
    // only a mix is sure to show none of it (a wipe or a pinwheel at 0 can
    // still pick it for pixels on its edge).
    const bool nextShows = draws && m_nextValid && !(look.alpha == 0 && mixes(look.transitionType));
    const bool safe = draws && anyPicture && look.options.show16x9Area;
    QOpenGLShaderProgram* program = m_program.get();
    // Straight only when not turned, with no safe area and no next picture showing; a straight
    // program that failed to link gives nullptr, and the full program is kept.
    if (!m_fullProgramOnly && look.angle == 0 && !safe && !nextShows) {
        if (QOpenGLShaderProgram* straight = straightProgram(look.transitionType))
            program = straight;
    }
    m_drewStraight = program != m_program.get();
    program->bind();
    program->setUniformValue("matrix", matrix);
    // Without a picture the rectangle is the whole tile, so q spans 0..1 and the flags give black.
    program->setUniformValue("picture",
        draws ? QVector4D(float(fit.x()), float(fit.y()), float(fit.width()), float(fit.height()))
              : QVector4D(0, 0, w, h));
    program->setUniformValue("video_valid", draws && m_videoValid ? 1 : 0);
    program->setUniformValue("fbo_valid", draws && m_renderedValid ? 1 : 0);
    program->setUniformValue("next_video_valid", draws && m_nextValid ? 1 : 0);
    program->setUniformValue("next_video_alpha", draws ? look.alpha : 0.0f);
    program->setUniformValue("trans_type", look.transitionType);
    program->setUniformValue("speed", 2.0f);
    program->setUniformValue("startingAngle", 90.0f);
    // Outside the safe area colours are halved; 1 leaves them unchanged.
    program->setUniformValue("safe_alpha", draws ? 0.5f : 1.0f);
    // 10% margins on each side; the thickness is one picture pixel in 0..1 units, so a fit 400
    // wide gives 0.0025 and the undimmed area reaches one pixel further right and down.
    program->setUniformValue("safe_area", safe ? QVector2D(0.1f, 0.1f) : QVector2D(0, 0));
    program->setUniformValue(
        "safeline_thick", safe ? QVector2D(float(1 / fit.width()), float(1 / fit.height())) : QVector2D(0, 0));
    const float radians = float(look.angle * kDegree);
    const float c = std::cos(radians), s = std::sin(radians);
    // Given row by row: 90 degrees gives rows (0, -1) and (1, 0), up to float rounding of the
    // cosine.
    const float rotation[4] = { c, -s, s, c }; // row by row
    program->setUniformValue("rotation", QMatrix2x2(rotation));
    program->setUniformValue("preTexture", 0);
    program->setUniformValue("nextTexture", 1);
    // At least 1, so a texture never uploaded gives size - 1 = 0 in the shader's clamp rather than
    // -1.
    program->setUniformValue("preSize",
        QVector2D(float(std::max(m_textures[0]->pixelWidth, 1)), float(std::max(m_textures[0]->pixelHeight, 1))));
    program->setUniformValue("nextSize",
        QVector2D(float(std::max(m_textures[1]->pixelWidth, 1)), float(std::max(m_textures[1]->pixelHeight, 1))));

    // Unit 1 gets the next picture and unit 0 the current, matching the sampler uniforms 1 and 0;
    // binding unit 0 last leaves it active.
    f->glActiveTexture(GL_TEXTURE1);
    f->glBindTexture(GL_TEXTURE_2D, m_textures[1]->id);
    f->glActiveTexture(GL_TEXTURE0);
    f->glBindTexture(GL_TEXTURE_2D, m_textures[0]->id);

    // Reads positions from the vertex buffer bound above, at offset 0; the vertex array made in
    // makeResources keeps this setup.
    f->glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    f->glEnableVertexAttribArray(0);
    f->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    f->glDisableVertexAttribArray(0);
    program->release();
}

void OpenGLRenderNode::drawLines(QOpenGLExtraFunctions* f, const QMatrix4x4& matrix, const RenderNodeInput::Look& look)
{
    const RenderOptions& o = look.options;
    const double w = m_width, h = m_height;
    std::vector<float> positions, colours;
    positions.reserve(kLineVertices * 2);
    colours.reserve(kLineVertices * 4);

    // In the item's own coordinates: the matrix already places the item.
    if (o.borderWidth != 0 && o.borderShown && o.borderColor.alpha() > 0) {
        // Corners are inset half a unit so one-unit lines fall on pixel centres inside the tile.
        const QPointF corners[4] = { { 0.5, 0.5 }, { w - 0.5, 0.5 }, { w - 0.5, h - 0.5 }, { 0.5, h - 0.5 } };
        for (int i = 0; i < 4; ++i)
            addLine(positions, colours, corners[i], corners[(i + 1) % 4], o.borderColor);
    }
    const QColor white(Qt::white);
    if (o.showCenterCross) {
        addLine(positions, colours, { w / 2, 0 }, { w / 2, h }, white);
        addLine(positions, colours, { 0, h / 2 }, { w, h / 2 }, white);
    }
    if (o.show16x9Area) {
        // The same fit as drawPicture, so the frame lies on the safe area's edge at 10% and 90% of
        // the fitted picture.
        const QRectF fit = fitPicture(m_frameAspect, look.angle, w, h);
        const QPointF a(fit.x() + 0.1 * fit.width(), fit.y() + 0.1 * fit.height());
        const QPointF b(fit.x() + 0.9 * fit.width(), fit.y() + 0.9 * fit.height());
        addLine(positions, colours, a, { b.x(), a.y() }, white);
        addLine(positions, colours, { b.x(), a.y() }, b, white);
        addLine(positions, colours, b, { a.x(), b.y() }, white);
        addLine(positions, colours, { a.x(), b.y() }, a, white);
    }
    if (o.tallyState > 0) {
        // A state of 2 or more gives red, 1 gives green. Arm offsets scale with the tile: w 1000
        // gives an inset of 5 and an arm end at 26.
        const QColor colour = o.tallyState >= 2 ? QColor(255, 0, 0) : QColor(0, 255, 0);
        const double ix = 0.005 * w, iy = 0.009 * h, lx = 0.026 * w, ly = 0.046 * h;
        // Top-left, top-right, bottom-right, bottom-left; horizontal line first.
        const int signs[4][2] = { { 1, 1 }, { -1, 1 }, { -1, -1 }, { 1, -1 } };
        for (const auto& sign : signs) {
            // The sign picks the corner: (-1, 1) gives x0 = w, y0 = 0, the top right, with arms
            // reaching left and down.
            const double x0 = sign[0] > 0 ? 0 : w, y0 = sign[1] > 0 ? 0 : h;
            const QPointF start(x0 + sign[0] * ix, y0 + sign[1] * iy);
            addLine(positions, colours, start, { x0 + sign[0] * lx, start.y() }, colour);
            addLine(positions, colours, start, { start.x(), y0 + sign[1] * ly }, colour);
        }
    }
    // With no lines, neither the program nor the buffer is made.
    if (positions.empty() || !makeLineProgram())
        return;
    // At most 36 vertices, which the buffer holds.
    const int count = int(positions.size() / 2);
    if (!m_lineBuffer) {
        f->glGenBuffers(1, &m_lineBuffer);
        f->glBindBuffer(GL_ARRAY_BUFFER, m_lineBuffer);
        // Allocated once at its largest size; each draw overwrites only what it uses.
        f->glBufferData(GL_ARRAY_BUFFER, kLineBufferBytes, nullptr, GL_DYNAMIC_DRAW);
    }
    f->glBindBuffer(GL_ARRAY_BUFFER, m_lineBuffer);
    f->glBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(positions.size() * sizeof(float)), positions.data());
    // Colours always go at the fixed offset of 288 bytes, whatever the count.
    f->glBufferSubData(GL_ARRAY_BUFFER, kLineColourOffset, GLsizeiptr(colours.size() * sizeof(float)), colours.data());
    m_lineProgram->bind();
    m_lineProgram->setUniformValue("matrix", matrix);
    f->glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    // The colour offset is passed as a pointer, as GL takes offsets into the bound buffer.
    f->glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<const void*>(qintptr(kLineColourOffset)));
    f->glEnableVertexAttribArray(0);
    f->glEnableVertexAttribArray(1);
    f->glDrawArrays(GL_LINES, 0, count);
    f->glDisableVertexAttribArray(0);
    f->glDisableVertexAttribArray(1);
    m_lineProgram->release();
}
