// The capture editor's own features, registered by importing them here (one line each). Features of other
// parts of the front end (translation) plug in through features.ts and are imported by the page's entry,
// so that the capture code never imports them.
import '../ocr/RecognizeText';
import '../scrolling/scrollingCapture';
