// The component kit: every page builds its controls from these.
export { Button, IconButton, PictureChoice, Segmented, Slider, Switch, Tabs, type TabItem } from './controls';
export { Dialog, useConfirm, type ConfirmOptions } from './dialog';
export { EmptyState, ProblemLine, ProgressBar, type Problem } from './feedback';
export { TextArea, TextField, TextInput } from './fields';
export { Icon } from './icon';
export { List, ListRow, ListRowButton } from './list';
